"""The figure workers a summary counts beside it, read from /proc: a process whose files fail to read at any
step (it ended between the open and the read, it is another user's, a folder or a FIFO stands in a file's
place) is left out of the count and never fails the summary; and a summary while other threads start and end
processes all the time writes every file."""
import os
import subprocess
import threading

import pytest

from evaluation_records import make_record
from figure_support import no_figure_left_open  # noqa: F401
from support.cxx import build_driver
from parvane._ext import model

DRIVER = r"""
#include "model/native/figure_workers.hpp"
#include "native/system_files.hpp"
#include <csignal>
#include <iostream>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
// beside <proc> <idle>: the figure workers counted in the fake tree <proc>, one "pid parent sheet" a line
// ended: what the reads of a process's files give once it has ended, through its folder opened before and a
//   file opened before: "<stat read before> <stat read after> <open file read after> <sheet> <resident>"
int main(int argc, char** argv) {
    const std::string what = argv[1];
    if (what == "beside") {
        for (const pv::model::FigureWorker& w : pv::model::figure_workers_beside(argv[3][0] == '1', argv[2]))
            std::cout << w.pid << " " << w.parent << " " << w.sheet << "\n";
        return 0;
    }
    const pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    const pv::sysfiles::ProcessFiles files("/proc", child);
    const int fd = ::open(("/proc/" + std::to_string(child) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    std::string text;
    const bool before = files.read("stat", text) && !text.empty();
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    const bool after = files.read("stat", text);
    const bool open_after = pv::sysfiles::read_open(fd, text);
    std::cout << before << " " << after << " " << open_after << " " << pv::model::sheet_of_worker(child) << " "
              << pv::model::resident_bytes(child) << "\n";
}
"""

UNITS = ["model/native/figure_workers.cpp", "native/system_files.cpp"]

# pids above any pid_max, so that no real process (the driver itself) takes one
PID = 4194400
GROUPS = "0::/summaries\n"


@pytest.fixture(scope="module")
def driver(tmp_path_factory):
    exe = build_driver(tmp_path_factory.mktemp("driver"), DRIVER, units=UNITS)
    return lambda *args: subprocess.run([exe, *map(str, args)], capture_output=True, text=True, check=True,
                                        timeout=60).stdout


def worker(root, pid, sheet=0, groups=GROUPS, marked=True, broken=None):
    """A process folder under the fake /proc `root`: a figure worker of process 77 (drawing `sheet`, or idle),
    with its file `broken` replaced by a folder ("dir") or a FIFO ("fifo") given as (name, kind)."""
    folder = root / str(pid)
    folder.mkdir()
    files = {"comm": f"pv-sheet-{sheet}\n" if sheet else "python\n", "cgroup": groups,
             "environ": "HOME=/root\0" + ("PV_FIGURE_WORKER=1\0" if marked else "LANG=C\0"),
             "stat": f"{pid} (a (b) c) S 77 {pid} 0\n", "statm": "90000 25000 800 1 0 20000 0\n"}
    for name, text in files.items():
        if broken and broken[0] == name:
            if broken[1] == "dir":
                (folder / name).mkdir()
            else:
                os.mkfifo(folder / name)
        else:
            (folder / name).write_text(text)


def fake_proc(root, broken=None, own_groups=GROUPS):
    root.mkdir()
    (root / "self").mkdir()
    if own_groups is not None:
        (root / "self" / "cgroup").write_text(own_groups)
    worker(root, PID, sheet=7)                       # drawing sheet 7
    worker(root, PID + 1)                            # idle, marked by its environment
    worker(root, PID + 2, marked=False)              # an ordinary process
    worker(root, PID + 3, sheet=8, groups="0::/elsewhere\n")  # a worker of another group: not in this room
    worker(root, PID + 4, sheet=9, broken=broken)    # each of its files in turn fails to read
    worker(root, PID + 5, broken=broken)
    (root / str(PID + 6)).mkdir()                    # a process gone, its folder empty
    return root


@pytest.mark.asan
@pytest.mark.parametrize("broken", [None, *[(name, kind) for name in ("comm", "cgroup", "environ", "stat", "statm")
                                            for kind in ("dir", "fifo")]],
                         ids=lambda b: "whole" if b is None else f"{b[0]}-{b[1]}")
def test_a_process_whose_files_fail_to_read_is_not_counted(tmp_path, driver, broken):
    proc = fake_proc(tmp_path / "proc", broken)
    # (a drawing worker is known by its name: its environment is not read)
    drawing = {(PID, 77, 7)} | ({(PID + 4, 77, 9)} if broken is None or broken[0] == "environ" else set())
    idle = {(PID + 1, 77, 0)} | ({(PID + 5, 77, 0)} if broken is None else set())

    def counted(idle_too):
        return {tuple(map(int, line.split())) for line in driver("beside", proc, int(idle_too)).splitlines()}
    assert counted(False) == drawing
    assert counted(True) == drawing | idle


@pytest.mark.asan
def test_without_its_own_groups_a_process_counts_no_worker(tmp_path, driver):
    assert driver("beside", fake_proc(tmp_path / "proc", own_groups=None), 1) == ""


@pytest.mark.asan
def test_the_files_of_a_process_that_ended_read_as_gone(driver):
    # its stat opened while it ran fails with ESRCH once it is reaped: a read, no error
    assert driver("ended").split() == ["1", "0", "0", "0", "0"]


def written(root):
    out = {}
    for folder, _, names in os.walk(root):
        for name in names:
            with open(os.path.join(folder, name), "rb") as fh:
                out[os.path.relpath(os.path.join(folder, name), root)] = fh.read()
    return out


@pytest.mark.asan
@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="one core: the sheets are drawn in this process")
def test_a_summary_while_processes_start_and_end_beside_it_writes_every_file(tmp_path, capsys):
    rec = make_record(symbols=("BTC", "ETH", "SOL"), num_iterations=(3,), n_in=30, n_out=10)
    model.summarize_and_save_results(str(tmp_path / "alone"), "m", rec)
    alone = written(tmp_path / "alone")
    assert sum(p.endswith(".png") for p in alone) == 6
    stop = threading.Event()
    started = [0]

    def churn():
        # short-lived children in this process's group, each ending while the summary may be reading its files
        while not stop.is_set():
            pid = os.posix_spawn("/bin/true", ["true"], os.environ)
            os.waitpid(pid, 0)
            started[0] += 1
    threads = [threading.Thread(target=churn) for _ in range(3)]
    for t in threads:
        t.start()
    try:
        for r in range(2):
            model.summarize_and_save_results(str(tmp_path / str(r)), "m", rec)
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert started[0] > 100
    for r in range(2):
        assert written(tmp_path / str(r)) == alone, r
    capsys.readouterr()
