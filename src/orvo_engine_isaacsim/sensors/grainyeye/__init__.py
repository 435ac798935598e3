"""Noisy ray-caster cameras: noise pipelines, output histories and their per-environment buffers."""
