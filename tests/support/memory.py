"""The memory room as the reader weighs it, through a small driver of its Python-free code."""
import subprocess
import tempfile
from pathlib import Path

from support.cxx import build_driver

DRIVER = r"""
#include "data/native/memory.hpp"
#include <cstdlib>
#include <iostream>
#include <string>
// room [<dir>]: the machine's room, with every source under <dir> (meminfo, cgroup, fs/) when given
// space <cap> <mapped> <new threads>: the room under an address-space limit
// kills <dir>: the out-of-memory kills counted for the control group under <dir>: the file, then the count
// killed <dir> <count>: the note for a worker killed by SIGKILL, with every source under <dir>, where the run
//   started with <count> kills counted in the same file
// text <bytes>: an amount as a message writes it
int main(int argc, char** argv) {
    const std::string what = argv[1];
    if (what == "room") {
        const std::string dir = argc > 2 ? argv[2] : "";
        const pv::data::MemoryRoom room = argc > 2
            ? pv::data::machine_room({dir + "/meminfo", dir + "/cgroup", dir + "/fs"}) : pv::data::machine_room();
        std::cout << room.bytes << "\n" << room.what << "\n";
    } else if (what == "kills") {
        const std::string dir = argv[2];
        const pv::data::OomKills kills = pv::data::oom_kills({dir + "/meminfo", dir + "/cgroup", dir + "/fs"});
        std::cout << kills.file << "\n" << kills.count << "\n";
    } else if (what == "killed") {
        const std::string dir = argv[2];
        const pv::data::MemorySources at{dir + "/meminfo", dir + "/cgroup", dir + "/fs"};
        pv::data::OomKills before = pv::data::oom_kills(at);
        before.count = std::stoull(argv[3]);
        std::cout << pv::data::killed_under_memory_limit(before, at) << "\n";
    } else if (what == "space") {
        std::cout << pv::data::address_space_room(std::stoull(argv[2]), std::stoull(argv[3]), std::stoul(argv[4]))
                  << "\n";
    } else {
        std::cout << pv::data::memory_text(std::stod(argv[2])) << "\n";
    }
}
"""

UNITS = ["data/native/memory.cpp", "native/control_groups.cpp", "native/system_files.cpp"]


def machine_room():
    """The bytes the machine's room holds now (MemAvailable, or a control group's room where less)."""
    with tempfile.TemporaryDirectory() as folder:
        exe = build_driver(Path(folder), DRIVER, units=UNITS)
        return int(subprocess.run([exe, "room"], capture_output=True, text=True, check=True).stdout.split()[0])
