"""Host configuration enums (test stand-in)."""

import enum


class ModelType(enum.Enum):
    ZORVAN3_ASR_17B = "zorvan3_asr_17b"
    ZORVAN2_ASR_NANO = "zorvan2_asr_nano"
    KESTREL_ASR_SMALL = "kestrel_asr_small"
