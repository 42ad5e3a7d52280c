"""The room a loaded window is held against, from its sources: a control group's files (read from a fake
tree), an address-space limit and what is mapped already; and how amounts are written."""
import subprocess

import pytest

from support.memory import DRIVER, UNITS, build_driver

# the planted group trees read by the native code (its drivers built with the sanitizers in that stage)
pytestmark = pytest.mark.asan

MiB = 1 << 20
GiB = 1 << 30
AVAILABLE = 64 * GiB  # the machine's MemAvailable in every fake tree: the group decides
MB = 10**6


@pytest.fixture(scope="module")
def driver(tmp_path_factory):
    exe = build_driver(tmp_path_factory.mktemp("driver"), DRIVER, units=UNITS)
    return lambda *args: subprocess.run([exe, *map(str, args)], capture_output=True, text=True,
                                        check=True).stdout.splitlines()


def tree(root, self_cgroup, files, meminfo=None):
    """A fake /proc/meminfo, /proc/self/cgroup and control-group mount under `root`."""
    (root / "meminfo").write_text(
        meminfo or f"MemTotal: {2 * AVAILABLE // 1024} kB\nMemAvailable: {AVAILABLE // 1024} kB\n")
    (root / "cgroup").write_text(self_cgroup)
    for path, text in files.items():
        (root / "fs" / path).parent.mkdir(parents=True, exist_ok=True)
        (root / "fs" / path).write_text(text)
    return root


V2 = "0::/job\n"
V1 = "4:memory:/job\n1:cpu:/\n"
STAT_V2 = "anon 31000000\nfile 803000000\nactive_file 0\ninactive_file {}\n"
STAT_V1 = "cache 803000000\ninactive_file 1000\ntotal_cache 803000000\ntotal_inactive_file {}\n"
# the group's file cache on its active list (files written, or read twice), and shared memory beside it
STAT_V2_ACTIVE = "anon 31000000\nfile 803000000\nactive_file 800000000\ninactive_file 3000000\nshmem 0\n"
STAT_V1_ACTIVE = ("cache 1000\ntotal_cache 803000000\ntotal_shmem {}\ntotal_active_file 800000000\n"
                  "total_inactive_file 3000000\n")


@pytest.mark.parametrize("self_cgroup, files, room", [
    # a long-running group near its limit, its usage mostly cache: the cache is room
    (V2, {"job/memory.max": f"{GiB}\n", "job/memory.current": f"{834 * MB}\n",
          "job/memory.stat": STAT_V2.format(803 * MB)}, GiB - 31 * MB),
    # the same usage with no reclaimable cache: a group that is truly full
    (V2, {"job/memory.max": f"{GiB}\n", "job/memory.current": f"{GiB - 4 * MiB}\n",
          "job/memory.stat": STAT_V2.format(0)}, 4 * MiB),
    # the file cache of the active list is dropped before anything is killed, as the inactive list's is
    (V2, {"job/memory.max": f"{GiB}\n", "job/memory.current": f"{834 * MB}\n",
          "job/memory.stat": STAT_V2_ACTIVE}, GiB - 31 * MB),
    (V1, {"memory/job/memory.limit_in_bytes": f"{GiB}\n", "memory/job/memory.usage_in_bytes": f"{834 * MB}\n",
          "memory/job/memory.stat": STAT_V1_ACTIVE.format(0)}, GiB - 31 * MB),
    # shared memory and tmpfs pages are never dropped: the cache counted is no more than the page cache less
    # them, also where the file lists hold them
    (V2, {"job/memory.max": f"{GiB}\n", "job/memory.current": f"{834 * MB}\n",
          "job/memory.stat": STAT_V2_ACTIVE.replace("shmem 0", f"shmem {500 * MB}")}, GiB - 531 * MB),
    (V1, {"memory/job/memory.limit_in_bytes": f"{GiB}\n", "memory/job/memory.usage_in_bytes": f"{834 * MB}\n",
          "memory/job/memory.stat": STAT_V1_ACTIVE.format(500 * MB)}, GiB - 531 * MB),
    # cgroup v1 reads the whole hierarchy's inactive file pages, not the group's own
    (V1, {"memory/job/memory.limit_in_bytes": f"{GiB}\n", "memory/job/memory.usage_in_bytes": f"{834 * MB}\n",
          "memory/job/memory.stat": STAT_V1.format(803 * MB)}, GiB - 31 * MB),
    # inside a container the group's files are at the root of the mount
    (V2, {"memory.max": f"{GiB}\n", "memory.current": f"{834 * MB}\n", "memory.stat": STAT_V2.format(803 * MB)},
     GiB - 31 * MB),
    # without a stat file the usage is held whole; cache beyond the usage leaves the whole limit
    (V2, {"job/memory.max": f"{GiB}\n", "job/memory.current": f"{834 * MB}\n"}, GiB - 834 * MB),
    (V2, {"job/memory.max": f"{GiB}\n", "job/memory.current": f"{10 * MB}\n",
          "job/memory.stat": STAT_V2.format(20 * MB)}, GiB),
    # no limit: the machine's available memory
    (V2, {"job/memory.max": "max\n", "job/memory.current": f"{834 * MB}\n"}, AVAILABLE),
    (V1, {"memory/job/memory.limit_in_bytes": "9223372036854771712\n",
          "memory/job/memory.usage_in_bytes": f"{834 * MB}\n"}, AVAILABLE),
])
def test_the_room_under_a_control_group_counts_the_file_cache_the_kernel_drops(tmp_path, driver, self_cgroup, files, room):
    bytes_, what = driver("room", tree(tmp_path, self_cgroup, files))
    assert int(bytes_) == room
    if room == AVAILABLE:
        assert what == f"MemAvailable in {tmp_path}/meminfo"
    else:
        assert what.startswith("the room left under its control group's memory limit of 1.0 GiB")
    # a small window (88 MiB) is taken where the room is mostly cache, refused where the group is full
    assert (int(bytes_) >= 88 * MiB) == (room != 4 * MiB)


def test_a_kernel_without_mem_available_counts_free_memory_and_both_file_lists(tmp_path, driver):
    # Cached holds shared memory too: only the file lists are room
    meminfo = ("MemTotal: 16777216 kB\nMemFree: 1048576 kB\nCached: 9437184 kB\nActive(file): 2097152 kB\n"
               "Inactive(file): 1048576 kB\nShmem: 6291456 kB\n")
    bytes_, what = driver("room", tree(tmp_path, V2, {}, meminfo))
    assert int(bytes_) == 4 * GiB
    assert what == f"MemFree, Active(file) and Inactive(file) in {tmp_path}/meminfo"


@pytest.mark.parametrize("new_threads, room", [
    (0, 400 * MiB - 128 * MiB),        # the reading's threads exist: only the interpreter's slack is kept
    (1, 400 * MiB - 128 * MiB - 72 * MiB),  # one still to start maps its stack and a malloc arena
    (7, 0),                             # more than the room holds: none left, never a wrapped number
])
def test_an_address_space_limit_keeps_room_only_for_threads_not_yet_started(driver, new_threads, room):
    mapped = 3 * GiB
    [got] = driver("space", mapped + 400 * MiB, mapped, new_threads)
    assert int(got) == room


@pytest.mark.parametrize("amount, text", [
    (0, "0.0 MiB"), (88 * MiB, "88.0 MiB"), (1023.9 * MiB, "1023.9 MiB"), (GiB, "1.0 GiB"),
    (19.3 * GiB, "19.3 GiB"),
])
def test_amounts_below_one_gib_are_written_in_mib(driver, amount, text):
    assert driver("text", amount) == [text]


SLURM = "0::/slurm/job_5/step_0\n"
PARENT = "the room left under the memory limit of a parent of its control group, 1.0 GiB"
OWN = "the room left under its control group's memory limit of 1.0 GiB"
FULL = {"memory.max": f"{GiB}\n", "memory.current": f"{834 * MB}\n", "memory.stat": STAT_V2.format(803 * MB)}


def at(folder, files):
    return {f"{folder}/{name}": text for name, text in files.items()}


@pytest.mark.parametrize("self_cgroup, files, room, said, source", [
    # the own group says "max", the job above it holds the limit: that limit binds
    (SLURM, {**at("slurm/job_5/step_0", {"memory.max": "max\n", "memory.current": f"{100 * MB}\n"}),
             **at("slurm/job_5", FULL), **at("slurm", {"memory.max": "max\n", "memory.current": f"{GiB}\n"})},
     GiB - 31 * MB, PARENT, "slurm/job_5/memory.max"),
    # an own limit looser than the parent's: the parent's room is the less
    (SLURM, {**at("slurm/job_5/step_0", {"memory.max": f"{8 * GiB}\n", "memory.current": f"{100 * MB}\n"}),
             **at("slurm/job_5", {**FULL, "memory.stat": STAT_V2.format(0)})},
     GiB - 834 * MB, PARENT, "slurm/job_5/memory.max"),
    # an own limit tighter than the parent's binds as the own group's
    (SLURM, {**at("slurm/job_5/step_0", FULL), **at("slurm/job_5", {**FULL, "memory.max": f"{4 * GiB}\n"})},
     GiB - 31 * MB, OWN, "slurm/job_5/step_0/memory.max"),
    # missing and unreadable levels are skipped: no step folder, a job whose limit file is a folder, a
    # slice whose limit is no number; the limit at the top still binds
    (SLURM, {"slurm/job_5/memory.max/x": "", "slurm/job_5/memory.current": f"{834 * MB}\n",
             **at("slurm", {**FULL, "memory.max": "1 GiB\n"}), **FULL},
     GiB - 31 * MB, PARENT, "memory.max"),
    (SLURM, {"slurm/job_5/memory.max/x": "", "slurm/job_5/memory.current": f"{834 * MB}\n",
             **at("slurm", {**FULL, "memory.max": "1 GiB\n"})},
     AVAILABLE, "MemAvailable in {tmp}/meminfo", None),
    # cgroup v1: no own limit, the hierarchy's least limit in memory.stat binds
    (V1, {"memory/job/memory.limit_in_bytes": "9223372036854771712\n",
          "memory/job/memory.usage_in_bytes": f"{834 * MB}\n",
          "memory/job/memory.stat": f"hierarchical_memory_limit {GiB}\n" + STAT_V1.format(803 * MB)},
     GiB - 31 * MB, PARENT, "hierarchical_memory_limit in {fs}/memory/job/memory.stat"),
    # an own limit file that is no number is skipped, not read as the digits it starts with
    (V1, {"memory/job/memory.limit_in_bytes": "512x\n", "memory/job/memory.usage_in_bytes": f"{834 * MB}\n",
          "memory/job/memory.stat": f"hierarchical_memory_limit {GiB}\n" + STAT_V1.format(803 * MB)},
     GiB - 31 * MB, PARENT, "hierarchical_memory_limit in {fs}/memory/job/memory.stat"),
    # a visible parent's own limit file binds too
    (V1, {"memory/job/memory.limit_in_bytes": "9223372036854771712\n",
          "memory/job/memory.usage_in_bytes": f"{100 * MB}\n",
          "memory/memory.limit_in_bytes": f"{GiB}\n", "memory/memory.usage_in_bytes": f"{834 * MB}\n",
          "memory/memory.stat": STAT_V1.format(803 * MB)},
     GiB - 31 * MB, PARENT, "memory/memory.limit_in_bytes"),
    # the memory controller mounted together with another
    ("4:hugetlb,memory:/job\n1:cpu:/\n",
     {"hugetlb,memory/job/memory.limit_in_bytes": f"{GiB}\n",
      "hugetlb,memory/job/memory.usage_in_bytes": f"{834 * MB}\n",
      "hugetlb,memory/job/memory.stat": STAT_V1.format(803 * MB)},
     GiB - 31 * MB, OWN, "hugetlb,memory/job/memory.limit_in_bytes"),
])
def test_the_least_room_over_the_group_and_its_ancestors_binds(tmp_path, driver, self_cgroup, files, room, said,
                                                              source):
    bytes_, what = driver("room", tree(tmp_path, self_cgroup, files))
    assert int(bytes_) == room
    # what a refused window quotes: which limit, its amount and the file it was read from
    assert what.startswith(said.format(tmp=tmp_path))
    if source is not None:
        fs = str(tmp_path / "fs")
        shown = source.format(fs=fs) if "{fs}" in source else f"{fs}/{source}"
        assert f"({shown})" in what


EVENTS_V2 = "low 0\nhigh 0\nmax 12\noom 3\noom_kill {}\noom_group_kill 0\n"
OOM_V1 = "oom_kill_disable 0\nunder_oom 0\noom_kill {}\n"


@pytest.mark.parametrize("self_cgroup, files, file, count", [
    # v2: the own group's events, not its parent's (which counts kills of groups beside it too)
    (SLURM, {"slurm/job_5/step_0/memory.events": EVENTS_V2.format(2),
             "slurm/job_5/memory.events": EVENTS_V2.format(9)}, "slurm/job_5/step_0/memory.events", 2),
    # an own group whose files are not visible: the nearest parent's
    (SLURM, {"slurm/job_5/memory.events": EVENTS_V2.format(9)}, "slurm/job_5/memory.events", 9),
    # v1, also with the memory controller mounted together with another
    (V1, {"memory/job/memory.oom_control": OOM_V1.format(4)}, "memory/job/memory.oom_control", 4),
    ("4:hugetlb,memory:/job\n", {"hugetlb,memory/job/memory.oom_control": OOM_V1.format(1)},
     "hugetlb,memory/job/memory.oom_control", 1),
    # inside a container the group's files are at the root of the mount
    (V2, {"memory.events": EVENTS_V2.format(0)}, "memory.events", 0),
    # no count: a kernel that does not write one, a value that is no number, no files at all
    (V2, {"job/memory.events": "low 0\nhigh 0\nmax 0\noom 0\n"}, None, 0),
    (V1, {"memory/job/memory.oom_control": "oom_kill_disable 0\noom_kill many\n"}, None, 0),
    (V2, {}, None, 0),
])
def test_the_out_of_memory_kills_are_counted_in_the_process_own_group(tmp_path, driver, self_cgroup, files, file,
                                                                       count):
    got_file, got_count = driver("kills", tree(tmp_path, self_cgroup, files))
    assert got_file == ("" if file is None else f"{tmp_path}/fs/{file}")
    assert int(got_count) == count


@pytest.mark.parametrize("self_cgroup, files, said", [
    (V2, {"job/memory.max": f"{GiB}\n", "job/memory.current": f"{834 * MB}\n",
          "job/memory.events": EVENTS_V2.format(3)},
     "this process's control group has a memory limit of 1.0 GiB ({fs}/job/memory.max), 795.4 MiB in use now"),
    (SLURM, {**at("slurm/job_5/step_0", {"memory.max": "max\n", "memory.current": f"{100 * MB}\n",
                                          "memory.events": EVENTS_V2.format(3)}),
             **at("slurm/job_5", FULL)},
     "a parent of this process's control group has a memory limit of 1.0 GiB ({fs}/slurm/job_5/memory.max)"),
    (V1, {"memory/job/memory.limit_in_bytes": f"{GiB}\n", "memory/job/memory.usage_in_bytes": f"{834 * MB}\n",
          "memory/job/memory.oom_control": OOM_V1.format(3)},
     "this process's control group has a memory limit of 1.0 GiB ({fs}/memory/job/memory.limit_in_bytes)"),
    # no limit anywhere: SIGKILL says nothing of memory, and the note says nothing
    (V2, {"job/memory.max": "max\n", "job/memory.current": f"{834 * MB}\n",
          "job/memory.events": EVENTS_V2.format(3)}, None),
    # a limit, but no count of kills to tell the killer by: a SIGKILL is not blamed on it
    (V2, {"job/memory.max": f"{GiB}\n", "job/memory.current": f"{834 * MB}\n"}, None),
])
@pytest.mark.parametrize("kills_at_start", [2, 3])
def test_a_worker_killed_under_a_memory_limit_is_blamed_on_it_only_where_a_kill_was_counted(
        tmp_path, driver, self_cgroup, files, said, kills_at_start):
    # the group counts 3 kills now: one during the run where it counted 2 at the start, none where 3
    [note] = driver("killed", tree(tmp_path, self_cgroup, files), kills_at_start) or [""]
    if said is None or kills_at_start == 3:
        assert note == ""
        return
    assert note.startswith("a worker process was killed by SIGKILL, as the kernel's out-of-memory killer ends a "
                           "process of a control group that reaches its memory limit: ")
    assert said.format(fs=tmp_path / "fs") in note
    assert note.endswith(" in use now; fewer workers (n_jobs), fewer days or a higher limit fit")
