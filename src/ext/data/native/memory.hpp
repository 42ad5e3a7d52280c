// The memory a reading can still get, weighed before the loaded window's
// tables are allocated (memory.cpp). Python-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pv::data {

// Where the room's sources are read. The defaults are the running system's;
// a test points them at a fake tree of the same files.
struct MemorySources {
    std::string meminfo = "/proc/meminfo";
    std::string self_cgroup = "/proc/self/cgroup";  // which control group the process is in
    std::string cgroup_root = "/sys/fs/cgroup";     // where the control-group file system is mounted
};

// What a control group's files say: its memory limit, what it uses and, of
// that, the file cache the kernel reclaims before it runs out (the inactive
// file pages of memory.stat: "inactive_file" on cgroup v2, the hierarchical
// "total_inactive_file" on v1); where the limit was read, and whether it is
// the process's own group's or a parent's.
struct CgroupMemory {
    std::uint64_t limit = 0, usage = 0, inactive_file = 0;
    std::string source;  // the file (and, for a v1 hierarchical limit, the key) the limit was read from
    bool own = true;
    // usage less the reclaimable cache: the working set container runtimes
    // hold against the limit
    std::uint64_t working_set() const { return usage > inactive_file ? usage - inactive_file : 0; }
    // the room left under the limit
    std::uint64_t room() const { return limit > working_set() ? limit - working_set() : 0; }
};

// The control group whose limit leaves the process the least room, over its
// own group and every ancestor up to the mount (cgroup v2: memory.max,
// memory.current and memory.stat at each level; v1: memory.limit_in_bytes,
// memory.usage_in_bytes and the hierarchical_memory_limit of memory.stat,
// also under a memory controller mounted together with others). Inside a
// container the group's files are at the root of the mount. A level without
// a limit, or missing or unreadable, is skipped; false when no level has a
// limit.
bool cgroup_memory(const MemorySources& at, CgroupMemory& out);

// A bound on the memory the process can get: its bytes and which bound it is
// ("what"; empty: none known).
struct MemoryRoom {
    std::uint64_t bytes = UINT64_MAX;
    std::string what;
};

// The machine's room, shared by every process of a run: the least of the
// memory the system has available (MemAvailable) and the room left under the
// control group's memory limit, whose reclaimable file cache counts as room.
MemoryRoom machine_room(const MemorySources& at = {});

// The address space the process maps now (VmSize), in bytes; false when not known.
bool address_space_used(std::uint64_t& bytes);

// The room under an address-space limit of `cap` bytes with `mapped` bytes
// mapped now, when the reading still starts `new_threads` threads: each maps
// its stack and reserves a malloc arena, and the interpreter's work beside the
// tables takes some more. Threads that already exist are in `mapped`.
std::uint64_t address_space_room(std::uint64_t cap, std::uint64_t mapped, std::size_t new_threads);

// This process's room: the machine's, and the room under its address-space
// limit (RLIMIT_AS, when set) for a reading that still starts `new_threads`
// threads.
MemoryRoom memory_room(std::size_t new_threads, const MemorySources& at = {});

// A control group's count of the processes the kernel's out-of-memory killer
// ended in it or below it: `oom_kill` of memory.events on cgroup v2, of
// memory.oom_control on v1, read from the deepest folder from the process's
// own group up to the mount that has it (its own group's, where visible).
// `file` is empty where no folder has the count.
struct OomKills {
    std::string file;
    std::uint64_t count = 0;
    bool known() const { return !file.empty(); }
};
OomKills oom_kills(const MemorySources& at = {});

// The note for a worker process killed by SIGKILL that the kernel's
// out-of-memory killer ended (it ends a process of a group at its memory limit
// that way, with no error of its own): the limit's file and value, and what
// the group uses now. Only where the group's count of such kills rose since
// `before` (read at the run's start): a worker killed by hand or by a
// scheduler's SIGKILL under a limit is not the limit's doing. Empty otherwise,
// and where no control group has a limit.
std::string killed_under_memory_limit(const OomKills& before, const MemorySources& at = {});

// An amount of memory for a message: "812.5 MiB" below 1 GiB, "12.3 GiB" from there.
std::string memory_text(double bytes);

}  // namespace pv::data
