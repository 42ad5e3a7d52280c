import pytest

from parvane._ext import tools


@pytest.fixture
def interval(monkeypatch):
    """A 10-minute dump interval keeps a three-day window at 432 rows."""
    monkeypatch.setattr(tools.Constants, "DUMP_TIME_INTERVAL", 600)
    return 600
