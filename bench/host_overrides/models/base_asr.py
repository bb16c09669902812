"""Engine base of the host application (benchmark stand-in: records nothing)."""

_OPTIONAL_ATTRS = (
    "spk_mode",
    "vad_model",
    "vad_device",
    "spk_model",
    "spk_device",
    "merge_thr",
    "max_num_spks",
    "preset_spk_num",
)


def resolve_device(device):
    if device is None or device == "auto":
        return "cpu"
    return device


class BaseASR:
    def __init__(self, **kwargs):
        self.model_name = kwargs.get("model")
        self.model_type = kwargs.get("model_type")
        self.revision = kwargs.get("revision")
        self.device = kwargs.get("device", "cpu")
        self.language = kwargs.get("language", "zh")
        self.enable_spk = kwargs.get("enable_spk", False)
        for name in _OPTIONAL_ATTRS:
            if name in kwargs:
                setattr(self, name, kwargs[name])

    def load(self):
        raise NotImplementedError

    def transcribe(self, audio, **kwargs):
        raise NotImplementedError

    def stream_generate(self, audio_chunk, **kwargs):
        raise NotImplementedError

    def reset(self):
        raise NotImplementedError
