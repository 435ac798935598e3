"""Extra sensors of the backend: the noisy cameras with their noise models, and the volume-points sensor."""
