"""Fixtures shared by the family tests: the engine stand-in and one generated date for the session."""

import os
import sys

import pytest

TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


@pytest.fixture
def engine(monkeypatch):
    """The evaluating engine stand-in, importable for this test only."""
    monkeypatch.syspath_prepend(os.path.join(TESTS_DIR, "support", "hqe"))
    yield
    for name in [n for n in sys.modules if n == "hqe" or n.startswith("hqe.")]:
        del sys.modules[name]


@pytest.fixture(scope="session")
def generated_date():
    """A generated date of the small sample profile, read into its features map."""
    from support.sample import generated_date as read_generated_date

    return read_generated_date()
