"""Speech toolkit (benchmark stand-in)."""

from .auto_model import AutoModel, BenchToolkitModel

__all__ = ["AutoModel", "BenchToolkitModel"]
