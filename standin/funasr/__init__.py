"""Speech toolkit (test stand-in)."""

from .auto_model import AutoModel, FakeToolkitModel

__all__ = ["AutoModel", "FakeToolkitModel"]
