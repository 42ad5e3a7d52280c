// The memory this process can still get, for the reader's estimate of a
// loaded window: the least of what the system has available, the room left
// under the process's address-space limit and under its control group's
// memory limit. Python-free.
#include "data/native/reader.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace pv::data {

namespace {

constexpr std::uint64_t kArenaBytes = std::uint64_t{64} << 20, kStackBytes = std::uint64_t{8} << 20,
                        kSlackBytes = std::uint64_t{128} << 20;

bool read_number(const std::string& path, std::uint64_t& v) {
    std::ifstream in(path);
    std::string word;
    if (!(in >> word)) return false;
    if (word == "max") return false;  // no limit
    try {
        std::size_t used = 0;
        v = std::stoull(word, &used);
        return used == word.size();
    } catch (...) {
        return false;
    }
}

// MemAvailable of /proc/meminfo, in bytes.
bool mem_available(std::uint64_t& bytes) {
    std::ifstream in("/proc/meminfo");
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

// The address space the process maps now (VmSize), in bytes.
bool address_space_used(std::uint64_t& bytes) {
    std::uint64_t pages = 0;
    if (!read_number("/proc/self/statm", pages)) return false;
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) return false;
    bytes = pages * static_cast<std::uint64_t>(page);
    return true;
}

// The memory limit of the process's control group and what the group uses:
// cgroup v2 (memory.max, memory.current) or v1 (memory.limit_in_bytes,
// memory.usage_in_bytes), at the group's own folder or, inside a container,
// at the root of the mount.
bool cgroup_room(std::uint64_t& limit, std::uint64_t& used) {
    std::ifstream in("/proc/self/cgroup");
    std::string line, v2, v1;
    while (std::getline(in, line)) {
        if (line.rfind("0::", 0) == 0) v2 = line.substr(3);
        const std::size_t at = line.find(":memory:");
        if (at != std::string::npos) v1 = line.substr(at + 8);
    }
    const std::string v2_dirs[] = {"/sys/fs/cgroup" + v2, "/sys/fs/cgroup"};
    for (const std::string& d : v2_dirs)
        if (!v2.empty() && read_number(d + "/memory.max", limit) && read_number(d + "/memory.current", used))
            return true;
    const std::string v1_dirs[] = {"/sys/fs/cgroup/memory" + v1, "/sys/fs/cgroup/memory"};
    for (const std::string& d : v1_dirs)
        if (!v1.empty() && read_number(d + "/memory.limit_in_bytes", limit) &&
            read_number(d + "/memory.usage_in_bytes", used))
            return limit < (std::uint64_t{1} << 60);  // v1 writes a huge number for no limit
    return false;
}

std::string gib(std::uint64_t bytes) { return gib_text(static_cast<double>(bytes)); }

}  // namespace

std::string gib_text(double bytes) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%.1f GiB", bytes / (1024.0 * 1024.0 * 1024.0));
    return buf;
}

MemoryRoom memory_room(std::size_t threads) {
    MemoryRoom room;
    std::uint64_t v = 0;
    if (mem_available(v)) {
        room.bytes = v;
        room.what = "MemAvailable in /proc/meminfo";
    }
    struct rlimit lim {};
    std::uint64_t used = 0;
    if (getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && address_space_used(used)) {
        // Each thread of a reading maps its stack and reserves a malloc arena,
        // and the interpreter's own work beside the tables takes some more:
        // address space the tables cannot have.
        const std::uint64_t kept = static_cast<std::uint64_t>(threads) * (kArenaBytes + kStackBytes) + kSlackBytes;
        const std::uint64_t cap = static_cast<std::uint64_t>(lim.rlim_cur);
        const std::uint64_t left = cap > used + kept ? cap - used - kept : 0;
        if (left < room.bytes) {
            room.bytes = left;
            room.what = "the room left under its address-space limit RLIMIT_AS of " + gib(cap) + ", with " + gib(used) +
                        " mapped and " + gib(kept) + " kept for the reading's threads and the interpreter";
        }
    }
    std::uint64_t limit = 0;
    if (cgroup_room(limit, used)) {
        const std::uint64_t left = limit > used ? limit - used : 0;
        if (left < room.bytes) {
            room.bytes = left;
            room.what = "the room left under its control group's memory limit of " + gib(limit) + ", " + gib(used) +
                        " in use";
        }
    }
    return room;
}

}  // namespace pv::data
