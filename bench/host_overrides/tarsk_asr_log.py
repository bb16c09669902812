"""Host logger (benchmark stand-in): drops every line."""


class _Logger:
    def info(self, text):
        pass

    def warning(self, text):
        pass

    def debug(self, text):
        pass

    def error(self, text):
        pass


logger = _Logger()
