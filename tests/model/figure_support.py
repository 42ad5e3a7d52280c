"""Fixtures of the evaluator and figure tests (imported by those test modules)."""

import os

import matplotlib.pyplot as plt
import pytest

from parvane._ext import tools


@pytest.fixture
def small_figures(monkeypatch):
    """Figures go through a writer that renders them at a low resolution (a full draw all the same) and keeps
    (figure, content, path); the other kinds go to the real writer."""
    real = tools.save_data
    saved = []

    def save_data(data, content, dtype, save_path, ni=-1):
        if dtype != "figure" or data is None:
            return real(data, content, dtype, save_path, ni)
        if content:
            print("save " + str(content))
        data.savefig(save_path, dpi=12, bbox_inches="tight")
        saved.append((data, content, save_path))

    monkeypatch.setattr(tools, "save_data", save_data)
    return saved


@pytest.fixture(autouse=True)
def no_figure_left_open():
    """Every figure is closed after it is saved, and when drawing or saving fails."""
    plt.close("all")
    yield
    assert plt.get_fignums() == []


@pytest.fixture
def plots_dir(tmp_path):
    """The plots folders of label column ret-60 of model m1 under tmp_path."""
    for sym in ("overall", "BTC"):
        os.makedirs(tmp_path / "m1" / "results" / "ret-60" / sym / "plots")
    return str(tmp_path)


@pytest.fixture
def cores():
    """Runs a block on the first n cores of this process's set (`cores(1)`, `cores(2)`) or on all of them
    (`cores(None)`); the set is restored afterwards. The figures of a record are drawn by as many worker
    processes as the set has cores, and here, one by one, on a single core."""
    import contextlib

    every = os.sched_getaffinity(0)

    @contextlib.contextmanager
    def use(n):
        os.sched_setaffinity(0, set(sorted(every)[:n]) if n else every)
        try:
            yield
        finally:
            os.sched_setaffinity(0, every)
    return use


def figure_workers():
    """Pids of the figure worker processes of this process that are running now."""
    pids = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as fh:
                fields = fh.read().rsplit(")", 1)[1].split()
            with open(f"/proc/{entry}/environ", "rb") as fh:
                environ = fh.read().split(b"\0")
        except OSError:
            continue
        # by the mark every figure worker is started with: the dataset run's workers and its shared-state service,
        # kept for the session by the tests that ran before in this process, are loky's children too
        if int(fields[1]) == os.getpid() and fields[0] != "Z" and b"PV_FIGURE_WORKER=1" in environ:
            pids.add(int(entry))
    return pids
