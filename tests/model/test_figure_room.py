"""A summary's figures within the room its process has: in a memory control group of the test's own that holds
fewer figure workers than there are cores, two summaries at once in one such group, and a figure worker killed
as it draws a sheet. Each summary is a process of its own (killable_summary.py: ten performance sheets at
300 dpi), whose files are compared byte for byte with those of a summary on the whole machine."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

import pytest

from support.cgroups import own_memory_group

HERE = os.path.dirname(os.path.abspath(__file__))
GiB = 1 << 30
# the cores the summaries here may use: a group holding two or three workers holds fewer than these
CORES = sorted(os.sched_getaffinity(0))[:8]

needs_four_cores = pytest.mark.skipif(len(CORES) < 4, reason="a group holding fewer workers than four cores")


def start(out, group=None, cores=CORES, kill=None, pair=None, warnings=None):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), MPLBACKEND="Agg")
    if kill or pair:
        env["PYTHONPATH"] = os.path.join(HERE, "figure_hooks") + os.pathsep + env["PYTHONPATH"]
    if kill:
        env["PV_TEST_KILL_SHEET"] = kill
    if pair:
        env["PV_TEST_KILL_PAIR"] = pair
    if warnings:
        env["PYTHONWARNINGS"] = warnings

    def enter():
        if group is not None:
            group.enter()
        os.sched_setaffinity(0, cores)
    return subprocess.Popen([sys.executable, os.path.join(HERE, "killable_summary.py"), str(out)], env=env,
                            preexec_fn=enter, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish(child):
    # the timeout only turns a summary that waits for ever into a failure
    out, err = child.communicate(timeout=600)
    return child.returncode, out, err


def files(root):
    found = {}
    for folder, _, names in os.walk(root):
        for name in names:
            if name.endswith(".png"):
                with open(os.path.join(folder, name), "rb") as fh:
                    found[os.path.relpath(os.path.join(folder, name), root)] = fh.read()
    return found


def oom_kills(group):
    """The processes the kernel's out-of-memory killer ended in the group."""
    name = "memory.events" if group.v2 else "memory.oom_control"
    with open(os.path.join(group.path, name)) as fh:
        return dict(line.split() for line in fh).get("oom_kill", "0")


@pytest.fixture(scope="module")
def whole_machine(tmp_path_factory):
    """The figures of a summary on the whole machine."""
    out = tmp_path_factory.mktemp("whole") / "out"
    code, _, err = finish(start(out))
    assert code == 0, err[-3000:]
    return files(out)


@pytest.fixture
def memory_group():
    yield from own_memory_group("parvane-figures")


@needs_four_cores
def test_a_summary_in_a_group_that_holds_fewer_workers_than_cores(tmp_path, whole_machine, memory_group):
    # about two workers' sheets beside the summary's process: eight workers drawing at once are killed
    memory_group.set_limit(int(3.25 * GiB))
    code, _, err = finish(start(tmp_path / "out", memory_group))
    assert code == 0, err[-3000:]
    assert "figure worker" not in err, err
    assert oom_kills(memory_group) == "0"
    assert files(tmp_path / "out") == whole_machine


@needs_four_cores
@pytest.mark.unsanitized("the figure pools take as many workers as the room holds by a plain build's worker "
                         "(kWorkerBytes); a sanitized worker holds more, so where the room binds, as here, any limit "
                         "admits workers that do not fit, and the kernel ends one")
def test_two_summaries_at_once_in_one_group_share_its_room(tmp_path, whole_machine, memory_group):
    """Neither summary loses a worker: no out-of-memory kill in the group, no figure drawn again."""
    memory_group.set_limit(int(4.5 * GiB))
    children = [start(tmp_path / f"out{n}", memory_group) for n in range(2)]
    for n, child in enumerate(children):
        code, _, err = finish(child)
        assert code == 0, err[-3000:]
        assert "figure worker" not in err, err[-3000:]
        assert files(tmp_path / f"out{n}") == whole_machine
    assert oom_kills(memory_group) == "0"


def test_a_worker_killed_mid_sheet_costs_its_figure_and_a_lone_worker_killed_again_names_it(tmp_path,
                                                                                           whole_machine):
    """Killed once, the sheet is drawn again and the summary writes the files of a summary that lost nothing,
    with a warning naming the sheet and the signal; killed every time, down to one worker drawing it alone,
    the summary fails naming the sheet, the room it had and the signal."""
    if len(CORES) < 2:
        pytest.skip("one core: the sheets are drawn by the summary's own process")
    def sheet(root):  # either of ETH's two sheets, whichever reaches its title first
        return re.escape(os.path.join(str(root), "m", "results", "ret-60", "ETH", "plots", "")) + \
            r"model_performance_ni[25]_s0\.png"
    once = tmp_path / "kill-once"
    once.write_text("")
    code, _, err = finish(start(tmp_path / "out", kill=f"ETH:{once}"))
    assert code == 0, err[-3000:]
    assert not once.exists()
    assert re.search(f"UserWarning: the figure worker drawing {sheet(tmp_path / 'out')} was ended by SIGKILL "
                     r"\(the room it had: [0-9.]+ [MG]iB", err), err[-3000:]
    assert files(tmp_path / "out") == whole_machine

    # two workers: the first loss leaves one, which is lost too
    code, _, err = finish(start(tmp_path / "again", cores=CORES[:2], kill="ETH:always"))
    assert code != 0
    assert re.search(f"RuntimeError: the figure worker drawing {sheet(tmp_path / 'again')} alone was ended by "
                     r"SIGKILL, as the worker drawing it before was: the room it had was [0-9.]+ [MG]iB", err), \
        err[-3000:]


def sheet_path(root, symbols):
    """Either performance sheet of a symbol of a pattern, as a pattern."""
    return re.escape(os.path.join(str(root), "m", "results", "ret-60", "")) + symbols + \
        r"/plots/model_performance_ni[25]_s0\.png"


@pytest.mark.asan
def test_workers_lost_again_and_again_end_the_summary_naming_a_figure_lost_before(tmp_path):
    """Every worker is killed as it reaches a sheet's title, so the pool shrinks to one worker, which is lost
    too: the summary ends with the RuntimeError naming a figure that an earlier warning named as lost (the run
    stopped, its figures gone, as the message was made), never with a crash or a garbled name."""
    if len(CORES) < 2:
        pytest.skip("one core: the sheets are drawn by the summary's own process")
    code, _, err = finish(start(tmp_path / "out", cores=CORES[:2], kill="*:always"))
    assert code == 1, err[-3000:]
    any_sheet = re.escape(str(tmp_path / "out" / "m" / "results" / "ret-60")) + r"/\w+/plots/model_performance_ni[25]_s0\.png"
    warned = re.findall(f"the figure worker drawing ({any_sheet}) was ended by SIGKILL", err)
    ended = re.findall(f"RuntimeError: the figure worker drawing ({any_sheet}) alone was ended by SIGKILL, as the "
                       r"worker drawing it before was: the room it had was [0-9.]+ [MG]iB", err)
    assert warned and len(ended) == 1, err[-3000:]
    assert ended[0] in warned
    assert f"while drawing {ended[0]}" in err


@pytest.mark.asan
@pytest.mark.machine  # the two sheets must be drawn at once: on a loaded machine another pair may meet too
@pytest.mark.parametrize("filtered", [False, True])
def test_two_workers_lost_at_once_each_named_once(tmp_path, request, filtered):
    """ETH's and SOL's sheets are drawn by two workers that are lost at once: each figure is named once, the
    warning says the pool lost two workers, and the summary writes the files of one that lost nothing. Under
    an "error" filter for these warnings, the summary ends with the first of them, noted with the lost figure
    (not the one being handed over then)."""
    if len(CORES) < 3:
        pytest.skip("two workers lost at once leave one drawing")
    pair = tmp_path / "pair"
    pair.mkdir()
    code, _, err = finish(start(tmp_path / "out", pair=f"ETH,SOL:{pair}",
                                warnings="error:the figure worker drawing" if filtered else None))
    assert (pair / "done").exists(), "the two sheets were not drawn at once"
    named = re.findall(f"UserWarning: the figure worker drawing ({sheet_path(tmp_path / 'out', '(?:ETH|SOL)')}) "
                       r"was ended by SIGKILL \(the room it had: [^;]*; the pool lost (\w+) workers?", err)
    if filtered:
        assert code == 1 and len(named) == 1, err[-3000:]
        assert named[0][1] == "2"
        assert f"while drawing {named[0][0]}" in err, err[-3000:]
        assert "raised while drawing the figures of" not in err
        return
    assert code == 0, err[-3000:]
    assert sorted(os.path.basename(os.path.dirname(os.path.dirname(path))) for path, _ in named) == ["ETH", "SOL"], \
        err[-3000:]
    assert [n for _, n in named] == ["2", "2"]
    assert files(tmp_path / "out") == request.getfixturevalue("whole_machine")


# ---- the cores a control group's CPU quota allows, read from a fake tree ------------------------------------

CORES_DRIVER = r"""
#include "native/control_groups.hpp"
#include <iostream>
int main(int argc, char** argv) {
    const std::string dir = argv[1];
    std::cout << pv::cgroups::quota_cores({dir + "/meminfo", dir + "/cgroup", dir + "/fs"}) << "\n";
}
"""


@pytest.fixture(scope="module")
def quota_cores(tmp_path_factory):
    from support.cxx import build_driver
    exe = build_driver(tmp_path_factory.mktemp("driver"), CORES_DRIVER, units=["native/control_groups.cpp", "native/system_files.cpp"])

    def run(root, self_cgroup, planted):
        (root / "cgroup").write_text(self_cgroup)
        for path, text in planted.items():
            (root / "fs" / path).parent.mkdir(parents=True, exist_ok=True)
            (root / "fs" / path).write_text(text)
        return int(subprocess.run([exe, str(root)], capture_output=True, text=True, check=True).stdout)
    return run


@pytest.mark.parametrize("self_cgroup, planted, cores", [
    # cgroup v2: the least quota of the group and its parents, a fraction rounded up
    ("0::/pod/job\n", {"pod/job/cpu.max": "max 100000\n", "pod/cpu.max": "250000 100000\n"}, 3),
    ("0::/pod/job\n", {"pod/job/cpu.max": "50000 100000\n", "pod/cpu.max": "400000 100000\n"}, 1),
    ("0::/job\n", {"job/cpu.max": "max 100000\n"}, 0),
    # inside a container the group's files are at the root of the mount
    ("0::/\n", {"cpu.max": "200000 100000\n"}, 2),
    # cgroup v1, the cpu controller mounted alone or with cpuacct; -1 is no quota
    ("4:cpu:/job\n", {"cpu/job/cpu.cfs_quota_us": "150000\n", "cpu/job/cpu.cfs_period_us": "100000\n"}, 2),
    ("4:cpu,cpuacct:/job\n", {"cpu,cpuacct/job/cpu.cfs_quota_us": "400000\n",
                              "cpu,cpuacct/job/cpu.cfs_period_us": "100000\n"}, 4),
    ("4:cpu:/job\n", {"cpu/job/cpu.cfs_quota_us": "-1\n", "cpu/job/cpu.cfs_period_us": "100000\n"}, 0),
    # no group files at all
    ("0::/job\n", {}, 0),
])
def test_the_cores_a_cpu_quota_allows(tmp_path, quota_cores, self_cgroup, planted, cores):
    assert quota_cores(tmp_path, self_cgroup, planted) == cores


# ---- the turn summaries take to size their pools: by memory group and user ----------------------------------

TURN_DRIVER = r"""
#include "model/native/figure_workers.hpp"
#include "model/native/sizing_turn.hpp"
#include <fstream>
#include <iostream>
#include <sstream>
#include <unistd.h>
// key <cgroup file>...: the memory group each names, one a line
// take <cgroup file> <temporary folder> <seconds> [hold]: "had" or why the turn was not had, and how many times
//   it looked meanwhile; with "hold", the turn is held until a line comes on standard input
int main(int argc, char** argv) {
    auto text = [](const char* path) { std::ifstream in(path); std::stringstream s; s << in.rdbuf(); return s.str(); };
    const std::string what = argv[1];
    if (what == "key") {
        for (int i = 2; i < argc; ++i) std::cout << pv::model::memory_group_of(text(argv[i])) << "\n";
        return 0;
    }
    int looks = 0;
    const pv::model::SizingTurn turn(argv[3], pv::model::memory_group_of(text(argv[2])), std::stod(argv[4]),
                                     [&] { ++looks; usleep(20000); });
    std::cout << (turn.had() ? "had" : turn.why()) << " " << looks << std::endl;
    if (turn.had() && argc > 5) {
        std::string line;
        std::getline(std::cin, line);
    }
}
"""

# a summary's groups: the pids and cpu groups differ between the first two, their memory group is one
GROUPS = {"a": "9:pids:/user/a\n4:memory:/job\n1:cpu,cpuacct:/a\n0::/user/a\n",
          "b": "9:pids:/user/b\n4:memory:/job\n1:cpu,cpuacct:/b\n0::/user/b\n",
          "other": "9:pids:/user/a\n4:memory:/other\n0::/user/a\n",
          "v2": "0::/job/a\n", "mounted together": "4:hugetlb,memory:/job\n"}


@pytest.fixture(scope="module")
def turn(tmp_path_factory):
    from support.cxx import build_driver
    root = tmp_path_factory.mktemp("turn")
    exe = build_driver(root, TURN_DRIVER, units=["model/native/figure_workers.cpp", "model/native/sizing_turn.cpp",
                                                 "native/system_files.cpp"])
    for name, text in GROUPS.items():
        (root / name).write_text(text)

    def run(*args, hold=False, **popen):
        args = [exe, *(str(root / a) if a in GROUPS else str(a) for a in args)]
        if hold:  # the holder prints once it holds the turn, and holds it until its standard input ends
            child = subprocess.Popen([*args, "hold"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, **popen)
            return child, child.stdout.readline().strip()
        return subprocess.run(args, capture_output=True, text=True, check=True, timeout=60, **popen).stdout.split()
    return run


@pytest.fixture
def shared_temp():
    """A temporary folder any user may write in, as /tmp is (sticky, mode 1777), private to the test."""
    folder = tempfile.mkdtemp(prefix="parvane-turn-test-")
    os.chmod(folder, 0o1777)
    yield folder
    shutil.rmtree(folder, ignore_errors=True)


def test_summaries_of_one_memory_group_take_one_turn(turn, shared_temp):
    assert turn("key", "a", "b", "other", "v2", "mounted together") == [
        "memory:/job", "memory:/job", "memory:/other", "0::/job/a", "memory:/job"]
    holder, held = turn("take", "a", shared_temp, 15, hold=True)
    try:
        assert held == "had 0"
        # another pids and cpu group, the same memory group: the turn is the holder's (tried once, not waited for)
        assert turn("take", "b", shared_temp, 0) == ["waited", "0"]
        assert turn("take", "other", shared_temp, 0) == ["had", "0"]
    finally:
        holder.communicate("\n", timeout=60)
    assert turn("take", "b", shared_temp, 0) == ["had", "0"]
    # the user's folder and the turn's file are its own and closed to others
    folder = os.path.join(shared_temp, f"parvane-turns-{os.geteuid()}")
    assert os.stat(folder).st_mode & 0o777 == 0o700
    assert {os.stat(os.path.join(folder, f)).st_mode & 0o777 for f in os.listdir(folder)} == {0o600}


def test_another_users_process_never_holds_the_turn(turn, shared_temp):
    from support.other_user import OTHER_USER, as_other_user, can_run_as_other_user
    if not can_run_as_other_user():
        pytest.skip("no process can become another user here")
    # another user's summary of the same memory group holds a turn of its own
    holder, held = turn("take", "a", shared_temp, 15, hold=True, preexec_fn=as_other_user(), cwd="/")
    try:
        assert held == "had 0"
        assert turn("take", "b", shared_temp, 0) == ["had", "0"]
    finally:
        holder.communicate("\n", timeout=60)
    # another user who made this user's folder first (open to all) makes no summary wait: there is no turn
    squatted = os.path.join(shared_temp, f"parvane-turns-{os.geteuid()}")
    shutil.rmtree(squatted)
    os.mkdir(squatted)
    os.chmod(squatted, 0o777)
    os.chown(squatted, OTHER_USER, OTHER_USER)
    assert turn("take", "a", shared_temp, 15) == ["folder:", "not", "this", "user's", "own", "0"]
