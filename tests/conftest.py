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
    # quick tests of the native fault paths (lost and killed workers, stops and interrupts, memory groups, two
    # threads, damaged files): `-m asan` picks them for a short run under the sanitizers
    config.addinivalue_line("markers", "asan: a quick test of a native fault path")
    # scripts/run_tests.sh runs these after the parallel part, one at a time
    config.addinivalue_line("markers", "machine: needs the machine to itself (timing, room, many processes)")
    config.addinivalue_line("markers", "unsanitized(reason): left out under the sanitizers, where its outcome "
                            "depends on room or timing (the reason says which)")
    # pandas' hash table reads a text it freed itself when handed one without a UTF-8 form: the sanitizer stage
    # runs these tests apart, in a process where that report alone is not counted (scripts/asan_test.sh)
    config.addinivalue_line("markers", "pandas_undecodable: hands pandas a text without a UTF-8 form")


def pytest_collection_modifyitems(config, items):
    # the sanitized stage (scripts/asan_test.sh) says so in PARVANE_SANITIZED
    if not os.environ.get("PARVANE_SANITIZED"):
        return
    for item in items:
        mark = item.get_closest_marker("unsanitized")
        if mark is not None:
            assert mark.args and mark.args[0], f"{item.nodeid}: `unsanitized` takes its reason"
            item.add_marker(pytest.mark.skip(reason=f"left out under the sanitizers: {mark.args[0]}"))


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
