"""An interrupt (SIGINT to the run's process alone) ends the run at whatever
moment it comes: the service's start, the workers' start or the tasks. The
caller gets the KeyboardInterrupt, the helpers end with the run, the
interpreter exits, and a caught interrupt leaves a session that runs again. The
program is started with SIGINT ignored, as from a background job or under nohup,
and restores its default handling before the run."""
import os
import signal
import time

import pytest

from support.processes import descendants, entries, left_behind, start

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.mark.parametrize("mode", ["raised", "caught"])
@pytest.mark.parametrize("delay", [0.2, 0.6, 1.2])
def test_an_interrupt_ends_the_run(tmp_path, mode, delay):
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    log_path = tmp_path / "out.txt"
    before = entries(tmp)
    child = start(os.path.join(HERE, "interrupted_run.py"), [mode], tmp, log_path, sigint_ignored=True)
    seen, commands = {}, {}
    began, sent = time.monotonic(), None
    try:
        while child.poll() is None:
            descendants(child.pid, seen, commands)
            if sent is None and "run\n" in log_path.read_text():
                time.sleep(delay)
                child.send_signal(signal.SIGINT)
                sent = time.monotonic()
            assert time.monotonic() - began < 60, "the program neither ran nor ended:\n" + log_path.read_text()
            time.sleep(0.02)
        log = log_path.read_text()
        assert sent is not None, log
        if mode == "raised":
            assert child.returncode != 0 and "KeyboardInterrupt" in log, log
            assert time.monotonic() - sent < 20, log
        else:
            assert child.returncode == 0, log
            # the run ended its service itself (not the owner watch after the exit), and ran again
            assert "services []" in log and "rows 4" in log, log
        assert left_behind(child, tmp, before, seen, commands) == ([], []), log
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
