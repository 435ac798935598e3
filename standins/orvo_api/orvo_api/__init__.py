"""Portable specification of the cross-engine framework (stand-in).

Loads without the simulator and without the tensor library.
"""

__version__ = "0.1.5"
