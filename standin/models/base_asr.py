"""Engine base of the host application (test stand-in).

Every engine the host can load derives from BaseASR and fills in load,
transcribe, stream_generate and reset.
"""

import probe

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


def resolve_device(device, /):
    probe.record("resolve_device", device)
    hook = probe.hooks.get("resolve_device")
    if hook is not None:
        return hook(device)
    if device is None or device == "auto":
        return "cpu"
    return device


class BaseASR:
    """Engine base of the host: common settings plus the engine interface."""

    def __init__(self, **kwargs):
        probe.record("BaseASR.__init__", self, list(kwargs.items()))
        hook = probe.hooks.get("BaseASR.__init__")
        if hook is not None:
            hook(self, **kwargs)
            return
        self.init_kwargs = dict(kwargs)
        self.model_name = kwargs.get("model")
        self.model_type = kwargs.get("model_type")
        self.revision = kwargs.get("revision")
        self.device = kwargs.get("device", "cpu")
        self.language = kwargs.get("language", "zh")
        self.enable_spk = kwargs.get("enable_spk", False)
        # Left unset when not given, so readers fall back to their own defaults.
        for name in _OPTIONAL_ATTRS:
            if name in kwargs:
                setattr(self, name, kwargs[name])

    def load(self):
        """Load the model weights and get ready to transcribe."""
        raise NotImplementedError

    def transcribe(self, audio, **kwargs):
        """Transcribe a whole recording."""
        raise NotImplementedError

    def stream_generate(self, audio_chunk, **kwargs):
        """Feed one chunk of a live stream and return what is recognised so far."""
        raise NotImplementedError

    def reset(self):
        """Forget any streaming state."""
        raise NotImplementedError
