"""Isaac Sim engine backend of the orvo robot-learning framework.

The package's extension modules are imported by their dotted names; this
initialiser imports none of them.
"""
