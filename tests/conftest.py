import copy
import os
import sys

import pytest

# `support` (fixtures, reference transcriptions) is imported as a package from
# here. The engine stand-in lives in support/hqe and is put on the path only by
# the tests that want the engine path.
TESTS_DIR = os.path.dirname(os.path.abspath(__file__))
if TESTS_DIR not in sys.path:
    sys.path.insert(0, TESTS_DIR)

os.environ.setdefault("MPLBACKEND", "Agg")


def pytest_configure(config):
    config.addinivalue_line("markers", "asan: runs in the sanitizer stage")


def _settings(cls):
    return {k: v for k, v in vars(cls).items() if not k.startswith("__") and not isinstance(v, classmethod)}


@pytest.fixture
def constants():
    """`tools.Constants`, with its settings restored after the test: they are process-wide."""
    from parvane._ext import tools

    cls = tools.Constants
    before = copy.deepcopy(_settings(cls))
    yield cls
    for key in set(_settings(cls)) - set(before):
        delattr(cls, key)
    for key, value in before.items():
        setattr(cls, key, value)
