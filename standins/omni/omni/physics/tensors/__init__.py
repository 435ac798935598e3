"""Stand-in platform package."""
