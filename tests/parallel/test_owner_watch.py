"""The watch that ends a run's helper process once the run's owner has ended,
on its own in a small program: the program starts an owner process that ends
after a moment, watches it, and is then expected to end. And the owner itself,
as the watch, the records and the sweep know it."""
import os
import signal
import subprocess
import time

import pytest

from parvane import _ext
from support.cxx import build_driver

# argv[1]: "watch" (the native thread), "watch-ignoring-sigterm" (the same in a
# process that ignores SIGTERM), "wait" or "poll" (blocking until the owner's
# end with or without a process descriptor; the program then exits with 7).
# argv[2]: "late" (the owner ends 0.3 s after the watch began) or "gone" (it has
# ended before). The owner is the program's child and is never reaped, as a
# killed run's process can stay a zombie for a while.
DRIVER = r"""
#include "parallel/native/owner_watch.hpp"
#include <csignal>
#include <cstring>
#include <string>
#include <unistd.h>

int main(int, char** argv) {
    const bool gone = std::strcmp(argv[2], "gone") == 0;
    const pid_t owner = fork();
    if (owner == 0) {
        if (!gone) usleep(300000);
        _exit(0);
    }
    if (gone) usleep(300000);
    const std::string mode = argv[1];
    if (mode == "wait" || mode == "poll") {
        pv::parallel::wait_for_owner_end(owner, getppid(), mode == "wait");
        return 7;
    }
    if (mode == "watch-ignoring-sigterm") std::signal(SIGTERM, SIG_IGN);
    if (!pv::parallel::watch_owner(owner) || !pv::parallel::watch_owner(owner)) return 3;
    sleep(60);
    return 0;
}
"""


@pytest.fixture(scope="module")
def driver(tmp_path_factory):
    return build_driver(tmp_path_factory.mktemp("watch"), DRIVER,
                        units=["parallel/native/owner_watch.cpp", "tools/native/staging.cpp", "native/forks.cpp",
                               "native/system_files.cpp"], flags=["-pthread"])


@pytest.mark.parametrize("mode, expected", [
    ("watch", -signal.SIGTERM),
    ("watch-ignoring-sigterm", 1),  # ended outright after the grace period
    ("wait", 7),
    ("poll", 7),
])
@pytest.mark.parametrize("owner", ["late", "gone"])
def test_the_watched_process_ends_after_its_owner(driver, mode, expected, owner):
    start = time.monotonic()
    result = subprocess.run([driver, mode, owner], timeout=40)
    assert result.returncode == expected
    # well before the program's own end (60 s); the grace period is 5 s
    assert time.monotonic() - start < 30


# The owner as the records, the sweep and the watch know it: one text form, read back by one parser.
@pytest.mark.parametrize("text, parsed", [
    ("12-34-0badc0de", ("12-34-0badc0de", 12, 34, "0badc0de")),
    ("12-0-0badc0de", ("12-0-0badc0de", 12, 0, "0badc0de")),
    ("12-34-0BADC0DE", None), ("12-34-0badc0d", None), ("12-34-0badc0de0", None), ("12--0badc0de", None),
    ("-12-34-0badc0de", None), ("0-34-0badc0de", None), ("12-34", None), ("not a tag", None),
    ("12-34-0badc0de\n", None), ("99999999999-34-0badc0de", None),
])
def test_an_owner_tag_reads_back_only_in_its_one_form(text, parsed):
    found = _ext._parallel_owner(text)
    assert (found and found[:4]) == parsed


def test_an_owner_is_gone_only_for_sure():
    me = _ext._parallel_owner(os.getpid())
    assert me[1] == os.getpid() and not me[4]
    assert _ext._parallel_owner(me[0]) == me
    child = subprocess.Popen(["true"])
    child.wait()
    scope = me[3]
    other = "0badc0de" if scope != "0badc0de" else "1badc0de"
    assert _ext._parallel_owner(f"{child.pid}-{me[2]}-{scope}")[4]            # ended
    assert _ext._parallel_owner(f"{os.getpid()}-{me[2] + 1}-{scope}")[4]      # its id names a later process
    assert not _ext._parallel_owner(f"{child.pid}-{me[2]}-{other}")[4]       # another boot or namespace's
    assert not _ext._parallel_owner(f"{child.pid}-0-{scope}")[4]              # no start time names no one
