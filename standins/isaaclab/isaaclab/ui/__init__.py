"""User-interface helpers (no GUI on this platform)."""
