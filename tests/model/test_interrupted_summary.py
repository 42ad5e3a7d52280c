"""A Ctrl-C during a summary, wherever it lands in the life of the figure workers, reaches the caller with
nothing of the workers left running, the session summarises again, and the interpreter then exits at once."""
import os
import re
import subprocess
import time

import pytest

from support.processes import descendants, end_leftovers, entries, left_behind, start

HERE = os.path.dirname(os.path.abspath(__file__))
# far more than a summary of two sheets takes twice, far less than an interpreter left waiting
DEADLINE = 180.0


REDRAWN = re.compile(r"UserWarning: the figure worker drawing .* was ended by .*, and the figure is drawn again by ")


def without_redrawn_figures(lines):
    """`lines` without the warnings (and the source line each shows) of a figure worker that the kernel ended
    and whose figure the summary drew again: on a loaded machine that may happen to any summary, and it is not
    what is tested here."""
    kept = []
    for line in lines:
        if REDRAWN.search(line):
            kept.append(None)
        elif kept and kept[-1] is None and line.startswith("  "):
            continue
        else:
            kept.append(line)
    return [line for line in kept if line is not None]


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="one core: no figure workers")
@pytest.mark.parametrize("moment", ["thread", "workers", "submit", "result"])
def test_an_interrupt_anywhere_in_the_workers_start_or_wait_leaves_nothing_waiting(tmp_path, moment):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    out = tmp_path / "out"
    before = entries(tmp)
    log = tmp_path / "log.txt"
    child = start(os.path.join(HERE, "interrupted_summary.py"), [out, moment], tmp, log)
    seen, commands = {}, {}
    begun = time.monotonic()
    try:
        while child.poll() is None and time.monotonic() - begun < DEADLINE:
            descendants(child.pid, seen, commands)
            time.sleep(0.05)
        text = log.read_text()
        assert child.poll() is not None, "the interpreter was left waiting\n" + text
        lines = without_redrawn_figures([line for line in text.splitlines() if not line.startswith("save ")])
        if not any("popen_loky_posix" in c for c in commands.values()):
            pytest.skip("the machine's free memory held one figure worker: every figure was drawn in process")
        assert child.returncode == 0, text
        assert lines == ["interrupted", f"fired: ['{moment}']", "threads: []", "workers: []", "summarised again"], text
        assert os.path.isdir(out / "again" / "m")
        assert left_behind(child, tmp, before, seen, commands) == ([], []), text
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        end_leftovers(seen, commands)
