"""A run ended from outside leaves nothing behind: its helper processes (the
shared-state service, the workers, the resource trackers) end with it, and so
do the semaphores, memory-mapping folders and temporary folder they made. (What
a kill of the whole process group leaves, the next run removes:
test_leftovers.py.)"""
import json
import os
import signal

import pytest

from support.processes import end_leftovers, entries, left_behind, start, watch
from test_driver import FEATURES, RETURN_PARAMS

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="module")
def settings(tmp_path_factory):
    from support.sample import small_data

    info = small_data(tmp_path_factory.mktemp("data"))
    return {
        "dates": list(info["dates"])[:2], "dump_interval": info["dump_interval"], "n_jobs": 3,
        "params": {
            "data": dict(info["data_params"], look_back_days=0, look_ahead_days=0),
            "feature": {"features": FEATURES, "selector": {"method": "", "patterns": []}, "is_validating": False},
            "return": dict(RETURN_PARAMS),
            "sampler": {"recency_method": "exponential", "recency_limit": 3, "is_invalid_skipped": True,
                        "is_move_shared": False, "trigger_mode": "any", "min_time": 7200, "min_move": 50.0},
        },
    }


# how the run's process ends: killed while both dates are inside their tasks
# (the third worker idle), or on its own after a completed or a failed run
@pytest.mark.asan
@pytest.mark.parametrize("end", ["killed", "completed", "failed"])
def test_nothing_outlives_the_run(settings, tmp_path, end):
    tmp = tmp_path / "tmp"
    gate = tmp_path / "gate"
    tmp.mkdir()
    gate.mkdir()
    settings = dict(settings, gate=str(gate) if end == "killed" else None,
                    fail_date=settings["dates"][1] if end == "failed" else None)
    path = tmp_path / "settings.json"
    path.write_text(json.dumps(settings))
    before = entries(tmp)
    child = start(os.path.join(HERE, "killable_run.py"), [path], tmp, tmp_path / "out.txt")
    seen, commands = {}, {}
    try:
        made = watch(child, tmp, before, seen, commands,
                     lambda: end == "killed" and len(os.listdir(gate)) == len(settings["dates"]),
                     "the run neither reached its tasks nor ended")
        log = (tmp_path / "out.txt").read_text()
        assert child.returncode == {"killed": -signal.SIGKILL, "completed": 0, "failed": 1}[end], log
        if end == "failed":
            assert "no sampling on" in log
        # the killed run had started its helpers and made its entries, so their absence below means something
        if end == "killed":
            assert made is not None, "the run's process ended before the test killed it\n" + log
            # the workers and the shared-state service, all fresh interpreters started by fork and exec
            loky = [c for c in commands.values() if "popen_loky_posix" in c]
            assert sum("SyncManager" not in c for c in loky) == settings["n_jobs"], commands
            assert sum("SyncManager" in c for c in loky) == 1, commands
            assert any("resource_tracker" in c for c in commands.values()), commands
            assert any("sem.loky-" in e for e in made) and any("pymp-" in e for e in made), made

        assert left_behind(child, tmp, before, seen, commands) == ([], []), log
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        end_leftovers(seen, commands)

