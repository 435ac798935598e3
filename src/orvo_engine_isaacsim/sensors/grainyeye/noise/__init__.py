"""Camera noise: the noise configuration records and the models and functions they name."""

from .grainsetup import ImageGrainsetup

__all__ = ["ImageGrainsetup"]
