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

// cgroup v1 writes a huge number for no limit
constexpr std::uint64_t kNoLimit = std::uint64_t{1} << 60;

constexpr std::uint64_t kArenaBytes = std::uint64_t{64} << 20, kStackBytes = std::uint64_t{8} << 20,
                        kSlackBytes = std::uint64_t{128} << 20;

// The number a file starts with; with `alone`, the file holds nothing else
// (a control group's file, as the kernel writes it). Anything else is
// unreadable and leaves `v` as it was ("max": no limit).
bool read_number(const std::string& path, std::uint64_t& v, bool alone = true) {
    std::ifstream in(path);
    std::string word, rest;
    if (!(in >> word) || (alone && in >> rest) || word.find_first_not_of("0123456789") != std::string::npos)
        return false;
    try {
        v = std::stoull(word);
        return true;
    } catch (...) {
        return false;
    }
}

// The value of `key` in a file of "key value" lines (memory.stat).
bool read_stat(const std::string& path, const std::string& key, std::uint64_t& v) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string k;
        unsigned long long n = 0;
        if (words >> k >> n && k == key) {
            v = n;
            return true;
        }
    }
    return false;
}

// MemAvailable of the meminfo file, in bytes.
bool mem_available(const std::string& path, std::uint64_t& bytes) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        unsigned long long kib = 0;
        if (std::sscanf(line.c_str(), "MemAvailable: %llu kB", &kib) == 1) {
            bytes = static_cast<std::uint64_t>(kib) * 1024;
            return true;
        }
    }
    return false;
}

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

namespace {

// The memory controller's groups of this process, as /proc/self/cgroup names
// them: "0::<path>" on v2; on v1 the line whose controllers name memory, alone
// ("4:memory:/job") or mounted together with others ("4:hugetlb,memory:/job").
struct MemoryGroups {
    std::string v2, v1, v1_controllers;
    bool has_v2 = false, has_v1 = false;

    explicit MemoryGroups(const std::string& self_cgroup) {
        std::ifstream in(self_cgroup);
        std::string line;
        while (std::getline(in, line)) {
            const std::size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
            if (b == std::string::npos) continue;
            const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
            if (line.compare(0, a, "0") == 0 && controllers.empty()) {
                v2 = path;
                has_v2 = true;
            }
            if (pv::cgroups::names_controller(controllers, "memory")) {
                v1 = path;
                v1_controllers = controllers;
                has_v1 = true;
            }
        }
    }

    // the v1 memory controller's mounts: "memory", or a folder named by the
    // controllers mounted with it
    std::vector<std::string> v1_mounts(const std::string& root) const {
        std::vector<std::string> mounts{root + "/memory"};
        if (v1_controllers != "memory") mounts.push_back(root + "/" + v1_controllers);
        return mounts;
    }
};

}  // namespace

bool cgroup_memory(const MemorySources& at, CgroupMemory& out) {
    const MemoryGroups groups(at.self_cgroup);
    const bool has_v2 = groups.has_v2, has_v1 = groups.has_v1;
    const std::string &v2 = groups.v2, &v1 = groups.v1;
    bool found = false;
    const auto take = [&](CgroupMemory level) {
        if (!found || level.room() < out.room()) out = std::move(level);
        found = true;
    };
    // Every level from the own group up to the mount: a limit set on a parent
    // (a Slurm job, a systemd slice) binds while the own group says "max". A
    // level without a limit, or whose files are missing or unreadable, is
    // skipped. The first level that exists is the process's own group (inside
    // a container its files are at the root of the mount).
    if (has_v2) {
        bool own = true;
        for (const std::string& d : pv::cgroups::group_folders(at.cgroup_root, v2)) {
            CgroupMemory level;
            const bool exists = read_number(d + "/memory.current", level.usage);
            if (exists && read_number(d + "/memory.max", level.limit)) {
                // a missing stat file leaves no cache to count: the usage is held whole
                read_stat(d + "/memory.stat", "inactive_file", level.inactive_file);
                level.source = d + "/memory.max";
                level.own = own;
                take(std::move(level));
            }
            own = own && !exists;
        }
    }
    if (has_v1) {
        for (const std::string& mount : groups.v1_mounts(at.cgroup_root)) {
            bool own = true;
            for (const std::string& d : pv::cgroups::group_folders(mount, v1)) {
                CgroupMemory level;
                const bool exists = read_number(d + "/memory.usage_in_bytes", level.usage);
                if (!exists) continue;
                std::uint64_t limit = kNoLimit, hierarchical = kNoLimit;
                read_number(d + "/memory.limit_in_bytes", limit);
                // the least limit over the group and its ancestors, also where
                // the ancestors' folders are not visible
                read_stat(d + "/memory.stat", "hierarchical_memory_limit", hierarchical);
                read_stat(d + "/memory.stat", "total_inactive_file", level.inactive_file);
                if (std::min(limit, hierarchical) < kNoLimit) {
                    level.limit = std::min(limit, hierarchical);
                    level.own = own && limit <= hierarchical;
                    level.source = limit <= hierarchical ? d + "/memory.limit_in_bytes"
                                                         : "hierarchical_memory_limit in " + d + "/memory.stat";
                    take(std::move(level));
                }
                own = false;
            }
        }
    }
    return found;
}

std::string memory_text(double bytes) {
    char buf[48];
    const double mib = bytes / (1024.0 * 1024.0);
    if (mib < 1024.0)
        std::snprintf(buf, sizeof buf, "%.1f MiB", mib);
    else
        std::snprintf(buf, sizeof buf, "%.1f GiB", mib / 1024.0);
    return buf;
}

OomKills oom_kills(const MemorySources& at) {
    const MemoryGroups groups(at.self_cgroup);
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
        for (const std::string& mount : groups.v1_mounts(at.cgroup_root)) {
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

MemoryRoom machine_room(const MemorySources& at) {
    MemoryRoom room;
    std::uint64_t v = 0;
    if (mem_available(at.meminfo, v)) {
        room.bytes = v;
        room.what = "MemAvailable in /proc/meminfo";
    }
    CgroupMemory group;
    if (cgroup_memory(at, group) && group.room() < room.bytes) {
        room.bytes = group.room();
        room.what = std::string(group.own ? "the room left under its control group's memory limit of "
                                          : "the room left under the memory limit of a parent of its control group, ") +
                    memory_text(static_cast<double>(group.limit)) + " (" + group.source + "), " +
                    memory_text(static_cast<double>(group.usage)) + " in use of which " +
                    memory_text(static_cast<double>(group.inactive_file)) + " is reclaimable file cache";
    }
    return room;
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
