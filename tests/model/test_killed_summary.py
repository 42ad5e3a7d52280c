"""A summary ended from outside leaves nothing running: its figure workers and loky's resource tracker end
with it, and the pool's semaphores go with them."""
import os
import signal

import pytest

from support.processes import end_leftovers, entries, left_behind, running, start, watch

HERE = os.path.dirname(os.path.abspath(__file__))


def sheet_started(root):
    """Whether a performance sheet is being written (its hidden staging folder) or done."""
    return any("model_performance" in n for _, _, names in os.walk(root) for n in names)


# killed as soon as its workers run, or once they draw
@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="one core: no figure workers")
@pytest.mark.parametrize("moment", ["workers started", "drawing"])
def test_a_killed_summary_leaves_no_worker_tracker_or_semaphore(tmp_path, moment):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    out = tmp_path / "out"
    before = entries(tmp)
    child = start(os.path.join(HERE, "killable_summary.py"), [out], tmp, tmp_path / "log.txt")
    seen, commands = {}, {}

    def ready():
        workers = sum("popen_loky_posix" in c for p, c in commands.items() if p in running(seen))
        return workers >= 2 and (moment != "drawing" or sheet_started(out))

    try:
        made = watch(child, tmp, before, seen, commands, ready, "the summary neither started its workers nor ended")
        text = (tmp_path / "log.txt").read_text()
        if made is None and child.returncode == 0 and not any("popen_loky_posix" in c for c in commands.values()):
            pytest.skip("the machine's free memory held one figure worker: every figure was drawn in process")
        assert made is not None and child.returncode == -signal.SIGKILL, "not killed as planned\n" + text
        assert any("resource_tracker" in c for c in commands.values()), commands
        assert any("sem.loky-" in e for e in made), made

        assert left_behind(child, tmp, before, seen, commands) == ([], []), text
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        end_leftovers(seen, commands)
