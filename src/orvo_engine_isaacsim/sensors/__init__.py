"""Extra sensors of the backend: the noisy cameras and their noise models."""
