import os
import subprocess
import sys
import threading
import time

import pytest

from parvane._ext import parallel, tools

BLOCK = "\u2588"


def line(n, N):
    percent = 100 * n // N
    end = "\r" if n < N else "\n"
    return f"{percent}% |{BLOCK * percent}{' ' * (100 - percent)}| {n}/{N}{end}"


@pytest.mark.parametrize(
    "N, counts, expected",
    [
        (1, [0, 1], ["0% |" + " " * 100 + "| 0/1\r", "100% |" + BLOCK * 100 + "| 1/1\n"]),
        (3, [0, 1, 2, 3], [line(n, 3) for n in range(4)]),
        (200, [1, 2], ["0% |" + " " * 100 + "| 1/200\r", "1% |" + BLOCK + " " * 99 + "| 2/200\r"]),
        # counts no run gives, drawn as the exact percent on a bar of 100 characters: beyond 64 bits (100 * n
        # once overflowed a native integer from 10**17 on), a float, a negative count
        (3, [2**64, 10**17], [f"{100 * 2**64 // 3}% |{BLOCK * 100}| {2**64}/3\n",
                              f"3333333333333333333% |{BLOCK * 100}| {10**17}/3\n"]),
        (3, [1e300], [f"{int(100 * 1e300 / 3)}% |{BLOCK * 100}| 1e+300/3\n"]),
        (2**64, [1], ["0% |" + " " * 100 + f"| 1/{2**64}\r"]),
        (3, [-1], ["-33% |" + " " * 100 + "| -1/3\r"]),
    ],
)
def test_progress_bar_lines(capsys, N, counts, expected):
    bar = parallel.ProgressBar(N)
    assert bar.N == N
    for n in counts:
        bar.update(n)
    assert capsys.readouterr().out == "".join(expected)


def test_progress_bar_percentages_of_three():
    assert [line(n, 3)[: line(n, 3).index("%")] for n in range(4)] == ["0", "33", "66", "100"]


class Record(dict):
    """A plain task runs record that counts the reads of its overall entry."""

    reads = 0

    def __getitem__(self, key):
        if key == "overall":
            self.reads += 1
        return dict(super().__getitem__(key))


def test_progress_thread_catches_up_and_stops(capsys):
    record = Record(overall={"N": 3, "n_completed": 3})
    event = threading.Event()
    parallel.update_progress_bar(record, event)  # all three were done before the first read
    assert capsys.readouterr().out == "".join(line(n, 3) for n in range(4))
    assert record.reads == 2  # N once, then a single read of the count


def test_progress_thread_follows_the_count(capsys):
    record = Record(overall={"N": 4, "n_completed": 0})
    event = threading.Event()
    thread = threading.Thread(target=parallel.update_progress_bar, args=(record, event), daemon=True)
    thread.start()
    for n in (1, 3, 4):
        while record.reads < 3 + n:  # let the thread pass its wait a few times
            threading.Event().wait(0.01)
        dict.__setitem__(record, "overall", {"N": 4, "n_completed": n})
        event.set()
    thread.join(5)
    assert not thread.is_alive()
    # every count exactly once, in order, though 2 was never read on its own
    assert capsys.readouterr().out == "".join(line(n, 4) for n in range(5))


class LostRecord(Record):
    """A record that reads as the proxy of a service that has gone once `lost` is set: every read raises `error`."""

    lost = None

    def __getitem__(self, key):
        if self.lost is not None:
            raise self.lost
        return super().__getitem__(key)


# the run's service gone (killed, say): the thread ends the line it was at and stops, without a traceback; the
# run's own error names the service's end. Any other failure is the thread's own and goes on.
@pytest.mark.parametrize("error, quiet", [(EOFError(), True), (BrokenPipeError(32, "Broken pipe"), True),
                                          (ConnectionRefusedError(111, "Connection refused"), True),
                                          (ValueError("not a connection"), False)])
@pytest.mark.parametrize("shown", [0, 2])
def test_progress_thread_ends_quietly_on_a_lost_connection(capsys, error, quiet, shown):
    record = LostRecord(overall={"N": 4, "n_completed": shown})
    event = threading.Event()
    if not shown:
        record.lost = error  # gone before the thread read anything

    class Bar(parallel.ProgressBar):
        def update(self, n):
            super().update(n)
            if n == shown:
                record.lost = error

    real = parallel.ProgressBar
    parallel.ProgressBar = Bar
    try:
        if quiet:
            assert parallel.update_progress_bar(record, event) is None
        else:
            with pytest.raises(ValueError, match="not a connection"):
                parallel.update_progress_bar(record, event)
    finally:
        parallel.ProgressBar = real
    out = capsys.readouterr().out
    if quiet:
        assert out == ("".join(line(n, 4) for n in range(shown + 1)) + "\n" if shown else ""), out


# Standard output that blocks during a run (a pipe its reader leaves full for longer than the run waits for a
# thread that does not end): the run returns only once its progress thread has printed every line, which it
# prints from what it knows, never asking the run's shared objects again after the run ends (it died with a
# RemoteError KeyError, its lines lost, once the run had given them back).
@pytest.mark.parametrize("n_jobs", [1, 2])
def test_a_run_whose_output_blocks_returns_after_every_line(tmp_path, n_jobs):
    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "blocked_output.py")
    env = dict(os.environ, TMPDIR=str(tmp_path), PYTHONPATH=os.pathsep.join(sys.path))
    err_path = tmp_path / "err.txt"
    with open(err_path, "w") as err:
        child = subprocess.Popen([sys.executable, "-u", script, str(n_jobs)], env=env, stdout=subprocess.PIPE,
                                 stderr=err)
    try:
        began = time.monotonic()
        while "run" not in err_path.read_text():
            assert child.poll() is None and time.monotonic() - began < 60, err_path.read_text()
            time.sleep(0.05)
        time.sleep(3)  # the reader comes late
        out = child.stdout.read().decode().lstrip(".")
        assert child.wait(timeout=60) == 0, err_path.read_text()
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert out == "".join(line(n, 3) for n in range(4)) + "rows 3\n", out
    assert "Traceback" not in err_path.read_text() and "Exception" not in err_path.read_text(), err_path.read_text()


def test_duration_recorder_measures_between_marks(monkeypatch):
    readings = iter([10.0, 10.5, 12.0, 12.25, 20.0])
    calls = []

    def clock(is_log=True):
        calls.append(is_log)
        return next(readings)

    monkeypatch.setattr(tools, "get_current_time", clock)
    recorder = parallel.DurationRecorder()
    assert recorder.last_time == 10.0 and recorder.durations == {}
    for stage in ("data", "feature", "data", "label"):
        recorder.record(stage)
    # a repeated stage keeps its first position and only the later interval
    assert list(recorder.durations.items()) == [("data", 0.25), ("feature", 1.5), ("label", 7.75)]
    assert recorder.last_time == 20.0
    assert calls == [False] * 5


def test_duration_recorder_with_the_real_clock():
    recorder = parallel.DurationRecorder()
    recorder.record("total")
    assert 0 <= recorder.durations["total"] < 1
