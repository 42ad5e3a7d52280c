import copy

import pytest

from parvane._ext import tools


def _settings(cls):
    return {k: v for k, v in vars(cls).items() if not k.startswith("__") and not isinstance(v, classmethod)}


@pytest.fixture
def constants():
    """`tools.Constants`, with its settings restored after the test: they are process-wide."""
    cls = tools.Constants
    before = copy.deepcopy(_settings(cls))
    yield cls
    for key in set(_settings(cls)) - set(before):
        delattr(cls, key)
    for key, value in before.items():
        setattr(cls, key, value)
