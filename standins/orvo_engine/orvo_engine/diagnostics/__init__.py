"""Diagnostics of running environments."""
