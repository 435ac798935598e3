"""Portable specification records (stand-in).

Every module of this package loads without the simulator, the tensor library or the framework.
"""
