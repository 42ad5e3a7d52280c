import os
import sys

# `support` (fixtures, reference transcriptions) is imported as a package from
# here. The engine stand-in lives in support/hqe and is put on the path only by
# the tests that want the engine path.
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
if TESTS_DIR not in sys.path:
    sys.path.insert(0, TESTS_DIR)

os.environ.setdefault("MPLBACKEND", "Agg")
