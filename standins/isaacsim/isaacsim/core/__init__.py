"""Stand-in of the simulator's core package."""
