// The memory this process can still get, for the reader's estimate of a
// loaded window: the least of what the system has available, the room left
// under the process's address-space limit and under its control group's
// memory limit. Python-free.
#include "data/native/memory.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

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

// The address space the process maps now (VmSize), in bytes.
bool address_space_used(std::uint64_t& bytes) {
    std::uint64_t pages = 0;
    if (!read_number("/proc/self/statm", pages)) return false;
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) return false;
    bytes = pages * static_cast<std::uint64_t>(page);
    return true;
}

// What a reading that still starts `new_threads` threads keeps of the address
// space beside its tables.
std::uint64_t kept_bytes(std::size_t new_threads) {
    return static_cast<std::uint64_t>(new_threads) * (kArenaBytes + kStackBytes) + kSlackBytes;
}

}  // namespace

bool cgroup_memory(const MemorySources& at, CgroupMemory& out) {
    std::ifstream in(at.self_cgroup);
    std::string line, v2, v1;
    bool has_v2 = false, has_v1 = false;
    while (std::getline(in, line)) {
        if (line.rfind("0::", 0) == 0) {
            v2 = line.substr(3);
            has_v2 = true;
        }
        const std::size_t cut = line.find(":memory:");
        if (cut != std::string::npos) {
            v1 = line.substr(cut + 8);
            has_v1 = true;
        }
    }
    // a missing stat file leaves no cache to count: the usage is held whole
    out.inactive_file = 0;
    if (has_v2)
        for (const std::string& d : {at.cgroup_root + v2, at.cgroup_root})
            if (read_number(d + "/memory.max", out.limit) && read_number(d + "/memory.current", out.usage)) {
                read_stat(d + "/memory.stat", "inactive_file", out.inactive_file);
                return true;
            }
    if (has_v1)
        for (const std::string& d : {at.cgroup_root + "/memory" + v1, at.cgroup_root + "/memory"})
            if (read_number(d + "/memory.limit_in_bytes", out.limit) &&
                read_number(d + "/memory.usage_in_bytes", out.usage)) {
                read_stat(d + "/memory.stat", "total_inactive_file", out.inactive_file);
                return out.limit < (std::uint64_t{1} << 60);  // v1 writes a huge number for no limit
            }
    return false;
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

MemoryRoom machine_room(const MemorySources& at) {
    MemoryRoom room;
    std::uint64_t v = 0;
    if (mem_available(at.meminfo, v)) {
        room.bytes = v;
        room.what = "MemAvailable in /proc/meminfo";
    }
    CgroupMemory group;
    if (cgroup_memory(at, group)) {
        const std::uint64_t held = group.working_set();
        const std::uint64_t left = group.limit > held ? group.limit - held : 0;
        if (left < room.bytes) {
            room.bytes = left;
            room.what = "the room left under its control group's memory limit of " +
                        memory_text(static_cast<double>(group.limit)) + ", " +
                        memory_text(static_cast<double>(group.usage)) + " in use of which " +
                        memory_text(static_cast<double>(group.inactive_file)) + " is reclaimable file cache";
        }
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
