"""The room a loaded window is held against, from its sources: a control group's files (read from a fake
tree), an address-space limit and what is mapped already; and how amounts are written."""
import subprocess

import pytest

from support.memory import DRIVER, UNITS, build_driver

MiB = 1 << 20
GiB = 1 << 30
AVAILABLE = 64 * GiB  # the machine's MemAvailable in every fake tree: the group decides
MB = 10**6


@pytest.fixture(scope="module")
def driver(tmp_path_factory):
    exe = build_driver(tmp_path_factory.mktemp("driver"), DRIVER, units=UNITS)
    return lambda *args: subprocess.run([exe, *map(str, args)], capture_output=True, text=True,
                                        check=True).stdout.splitlines()


def tree(root, self_cgroup, files):
    """A fake /proc/meminfo, /proc/self/cgroup and control-group mount under `root`."""
    (root / "meminfo").write_text(f"MemTotal: {2 * AVAILABLE // 1024} kB\nMemAvailable: {AVAILABLE // 1024} kB\n")
    (root / "cgroup").write_text(self_cgroup)
    for path, text in files.items():
        (root / "fs" / path).parent.mkdir(parents=True, exist_ok=True)
        (root / "fs" / path).write_text(text)
    return root


V2 = "0::/job\n"
V1 = "4:memory:/job\n1:cpu:/\n"
STAT_V2 = "anon 31000000\nfile 803000000\nactive_file 0\ninactive_file {}\n"
STAT_V1 = "cache 803000000\ninactive_file 1000\ntotal_cache 803000000\ntotal_inactive_file {}\n"


@pytest.mark.parametrize("self_cgroup, files, room", [
    # a long-running group near its limit, its usage mostly cache: the cache is room
    (V2, {"job/memory.max": f"{GiB}\n", "job/memory.current": f"{834 * MB}\n",
          "job/memory.stat": STAT_V2.format(803 * MB)}, GiB - 31 * MB),
    # the same usage with no reclaimable cache: a group that is truly full
    (V2, {"job/memory.max": f"{GiB}\n", "job/memory.current": f"{GiB - 4 * MiB}\n",
          "job/memory.stat": STAT_V2.format(0)}, 4 * MiB),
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
def test_the_room_under_a_control_group_counts_its_reclaimable_cache(tmp_path, driver, self_cgroup, files, room):
    bytes_, what = driver("room", tree(tmp_path, self_cgroup, files))
    assert int(bytes_) == room
    if room == AVAILABLE:
        assert what == "MemAvailable in /proc/meminfo"
    else:
        assert what.startswith("the room left under its control group's memory limit of 1.0 GiB")
    # a small window (88 MiB) is taken where the room is mostly cache, refused where the group is full
    assert (int(bytes_) >= 88 * MiB) == (room != 4 * MiB)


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
