import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# The test-only support module is built beside its source.
sys.path.insert(0, str(ROOT / "tests" / "support"))
