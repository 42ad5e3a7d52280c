// The memory a reading can still get, weighed before the loaded window's
// tables are allocated (memory.cpp). Python-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "native/control_groups.hpp"

namespace pv::data {

// The room's sources, the control group's memory and the machine's room are
// the module's one reading of them (native/control_groups.hpp).
using MemorySources = pv::cgroups::Sources;
using CgroupMemory = pv::cgroups::GroupMemory;
using MemoryRoom = pv::cgroups::MemoryRoom;
inline bool cgroup_memory(const MemorySources& at, CgroupMemory& out) { return pv::cgroups::group_memory(at, out); }

// The machine's room, shared by every process of a run: the least of the
// memory the system has available (MemAvailable) and the room left under the
// control group's memory limit, where the file cache the kernel drops (both
// file lists, never shared memory) counts as room.
inline MemoryRoom machine_room(const MemorySources& at = {}) { return pv::cgroups::memory_room(at); }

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
using pv::cgroups::memory_text;

}  // namespace pv::data
