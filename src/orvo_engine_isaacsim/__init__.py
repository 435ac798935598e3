"""Isaac Sim engine backend of the orvo robot-learning framework.

The deliverables are extension modules of this package, imported by their
dotted names; this initialiser imports none of them.
"""
