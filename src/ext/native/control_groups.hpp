// What a process's control groups allow it: the folders of its group from its
// own up to the mount (a limit set on any of them holds the process, and
// systemd sets them on the parents, a user's slice, rather than on the scope
// the process sits in), the room left under their memory limits, and the
// cores their CPU quota and the process's affinity leave it. The one reading
// of these every part of the module uses: the dataset run's memory check, the
// figure workers' pool.
//
// Python-free.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pv::cgroups {

// The folders from the group at `path` (as /proc/self/cgroup names it) up to
// the mount `root`, deepest first. A path reaching above the mount ("/..": a
// group outside this cgroup namespace) leaves only the mount's root.
std::vector<std::string> group_folders(const std::string& root, const std::string& path);

// Whether the controllers of a /proc/self/cgroup line ("hugetlb,memory")
// name `controller`.
bool names_controller(const std::string& controllers, const std::string& controller);

// The number a file starts with; with `alone`, the file holds nothing else
// (a control group's file, as the kernel writes it). Anything else is
// unreadable and leaves `v` as it was ("max": no limit).
bool read_number(const std::string& path, std::uint64_t& v, bool alone = true);

// The value of `key` in a file of "key value" lines (memory.stat).
bool read_stat(const std::string& path, const std::string& key, std::uint64_t& v);

// Where the readings' sources are. The defaults are the running system's; a
// test points them at a fake tree of the same files.
struct Sources {
    std::string meminfo = "/proc/meminfo";
    std::string self_cgroup = "/proc/self/cgroup";  // which control group the process is in
    std::string cgroup_root = "/sys/fs/cgroup";     // where the control-group file system is mounted
};

// The groups of one controller of this process, as /proc/self/cgroup names
// them: "0::<path>" on v2; on v1 the line whose controllers name it, alone
// ("4:memory:/job") or mounted together with others ("4:hugetlb,memory:/job").
struct ControllerGroups {
    std::string v2, v1, v1_controllers;
    bool has_v2 = false, has_v1 = false;

    ControllerGroups(const std::string& self_cgroup, const std::string& controller);

    // the v1 controller's mounts: its own name, or a folder named by the
    // controllers mounted with it ("cpu,cpuacct")
    std::vector<std::string> v1_mounts(const std::string& root, const std::string& controller) const;
};

// What a control group's files say: its memory limit, what it uses and, of
// that, the file cache the kernel drops before it kills anything: the file
// pages of both its active and its inactive lists (memory.stat:
// "active_file" + "inactive_file" on cgroup v2, the hierarchical
// "total_active_file" + "total_inactive_file" on v1). Shared memory and tmpfs
// pages ("shmem") are never dropped, only swapped, so they are no room: where
// the stat file also gives the page cache with them ("file" on v2,
// "total_cache" on v1) and "shmem", the cache counted is no more than their
// difference. Where the limit was read, and whether it is the process's own
// group's or a parent's.
struct GroupMemory {
    std::uint64_t limit = 0, usage = 0, file_cache = 0;
    std::string source;  // the file (and, for a v1 hierarchical limit, the key) the limit was read from
    bool own = true;
    // usage less the cache the kernel drops: what the group holds for sure
    std::uint64_t held() const { return usage > file_cache ? usage - file_cache : 0; }
    // the room left under the limit
    std::uint64_t room() const { return limit > held() ? limit - held() : 0; }
};

// The file cache a memory.stat file counts (see GroupMemory), with the keys'
// prefix ("" on cgroup v2, "total_" on v1); 0 where it has none of them.
std::uint64_t stat_file_cache(const std::string& path, const std::string& prefix);

// The control group whose limit leaves the process the least room, over its
// own group and every ancestor up to the mount (cgroup v2: memory.max,
// memory.current and memory.stat at each level; v1: memory.limit_in_bytes,
// memory.usage_in_bytes and the hierarchical_memory_limit of memory.stat,
// also under a memory controller mounted together with others). Inside a
// container the group's files are at the root of the mount. A level without
// a limit, or missing or unreadable, is skipped; false when no level has a
// limit.
bool group_memory(const Sources& at, GroupMemory& out);

// A bound on the memory the process can get: its bytes and which bound it is
// ("what"; empty: none known).
struct MemoryRoom {
    std::uint64_t bytes = UINT64_MAX;
    std::string what;
};

// The room the process has, shared by everything it and its group run: the
// least of the memory the whole machine has available (MemAvailable of
// /proc/meminfo, the kernel's own count, which takes both file lists in and
// shared memory out; on a kernel without it MemFree + Active(file) +
// Inactive(file)) and the room left under its control groups' memory limits,
// whose file cache counts as room.
MemoryRoom memory_room(const Sources& at = {});

// The cores the CPU quota of the process's control groups allows (cgroup v2:
// cpu.max, "quota period"; v1: cpu.cfs_quota_us over cpu.cfs_period_us), the
// least over its own group and every ancestor, rounded up; 0 where no level
// sets a quota.
unsigned quota_cores(const Sources& at = {});

// The cores the process may use: those of its affinity, no more than its
// control groups' CPU quota allows; at least one.
unsigned usable_cores(const Sources& at = {});

// An amount of memory for a message: "812.5 MiB" below 1 GiB, "12.3 GiB" from there.
std::string memory_text(double bytes);

}  // namespace pv::cgroups
