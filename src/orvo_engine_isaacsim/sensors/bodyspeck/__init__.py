"""Volume-points sensor: a body-local point grid fixed to each matched rigid body, with world positions,
velocities and the deepest penetration of every point into the registered virtual obstacles.

The record (`bodyspeck_data`) and the point generator (`dotsower`) load without the simulator; the
sensor and its configuration load after it has booted.
"""
