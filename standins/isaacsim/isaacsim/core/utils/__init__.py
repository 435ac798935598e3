"""Stand-in of the simulator's core utilities."""
