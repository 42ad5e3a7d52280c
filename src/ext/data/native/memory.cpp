// The memory this process can still get, for the reader's estimate of a
// loaded window: the least of what the system has available, the room left
// under the process's address-space limit and under its control group's
// memory limit. Python-free.
#include "data/native/memory.hpp"

#include "native/control_groups.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>
#include <algorithm>

namespace pv::data {

namespace {

using pv::cgroups::read_number;
using pv::cgroups::read_stat;

constexpr std::uint64_t kArenaBytes = std::uint64_t{64} << 20, kStackBytes = std::uint64_t{8} << 20,
                        kSlackBytes = std::uint64_t{128} << 20;

}  // namespace

bool address_space_used(std::uint64_t& bytes) {
    std::uint64_t pages = 0;
    if (!read_number("/proc/self/statm", pages, false)) return false;
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) return false;
    bytes = pages * static_cast<std::uint64_t>(page);
    return true;
}

namespace {

// What a reading that still starts `new_threads` threads keeps of the address
// space beside its tables.
std::uint64_t kept_bytes(std::size_t new_threads) {
    return static_cast<std::uint64_t>(new_threads) * (kArenaBytes + kStackBytes) + kSlackBytes;
}

}  // namespace

OomKills oom_kills(const MemorySources& at) {
    const pv::cgroups::ControllerGroups groups(at.self_cgroup, "memory");
    // the count is hierarchical (a kill counts in the victim's group and each
    // parent's): the deepest folder that has it counts this process's group's
    // kills and none of groups beside it
    const auto deepest = [](const std::vector<std::string>& folders, const char* file) {
        OomKills k;
        for (const std::string& d : folders)
            if (read_stat(d + "/" + file, "oom_kill", k.count)) {
                k.file = d + "/" + file;
                break;
            }
        return k;
    };
    if (groups.has_v2) {
        OomKills k = deepest(pv::cgroups::group_folders(at.cgroup_root, groups.v2), "memory.events");
        if (k.known()) return k;
    }
    if (groups.has_v1)
        for (const std::string& mount : groups.v1_mounts(at.cgroup_root, "memory")) {
            OomKills k = deepest(pv::cgroups::group_folders(mount, groups.v1), "memory.oom_control");
            if (k.known()) return k;
        }
    return {};
}

std::string killed_under_memory_limit(const OomKills& before, const MemorySources& at) {
    const OomKills now = oom_kills(at);
    if (!before.known() || now.file != before.file || now.count <= before.count) return "";
    CgroupMemory group;
    if (!cgroup_memory(at, group)) return "";
    return "a worker process was killed by SIGKILL, as the kernel's out-of-memory killer ends a process of a "
           "control group that reaches its memory limit: " +
           std::string(group.own ? "this process's control group" : "a parent of this process's control group") +
           " has a memory limit of " + memory_text(static_cast<double>(group.limit)) + " (" + group.source + "), " +
           memory_text(static_cast<double>(group.usage)) +
           " in use now; fewer workers (n_jobs), fewer days or a higher limit fit";
}

std::uint64_t address_space_room(std::uint64_t cap, std::uint64_t mapped, std::size_t new_threads) {
    const std::uint64_t kept = kept_bytes(new_threads);
    return cap > mapped + kept ? cap - mapped - kept : 0;
}

MemoryRoom memory_room(std::size_t new_threads, const MemorySources& at) {
    MemoryRoom room = machine_room(at);
    struct rlimit lim {};
    std::uint64_t mapped = 0;
    if (getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && address_space_used(mapped)) {
        const std::uint64_t cap = static_cast<std::uint64_t>(lim.rlim_cur);
        const std::uint64_t left = address_space_room(cap, mapped, new_threads);
        if (left < room.bytes) {
            room.bytes = left;
            room.what = "the room left under its address-space limit RLIMIT_AS of " +
                        memory_text(static_cast<double>(cap)) + ", with " + memory_text(static_cast<double>(mapped)) +
                        " mapped and " + memory_text(static_cast<double>(kept_bytes(new_threads))) + " kept for the " +
                        std::to_string(new_threads) + " reading threads still to start and the interpreter";
        }
    }
    return room;
}

}  // namespace pv::data
