"""Host logger (test stand-in).

Each message is recorded as ("log", level, text) and also passed on to the
standard "tarsk_asr" logger. The host documents one positional string per
call, so the methods take nothing else.
"""

import logging

import probe

_std = logging.getLogger("tarsk_asr")


class _Logger:
    def _emit(self, level, text):
        probe.record("log", level, text)
        hook = probe.hooks.get("log")
        if hook is not None:
            return hook(level, text)
        getattr(_std, level)(text)
        return None

    def info(self, text, /):
        return self._emit("info", text)

    def warning(self, text, /):
        return self._emit("warning", text)

    def debug(self, text, /):
        return self._emit("debug", text)

    def error(self, text, /):
        return self._emit("error", text)


logger = _Logger()
