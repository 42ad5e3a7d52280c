// What a process's control groups allow it (control_groups.hpp).
#include "native/control_groups.hpp"

#include "native/system_files.hpp"

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <thread>

namespace pv::cgroups {

namespace {

// cgroup v1 writes a huge number for no limit
constexpr std::uint64_t kNoLimit = std::uint64_t{1} << 60;

// The memory the machine has available, in bytes: MemAvailable of the
// meminfo file; on kernels before 3.14, which lack it, the free memory and the
// file cache of both lists (never Cached, which holds shared memory).
bool mem_available(const std::string& path, std::uint64_t& bytes, std::string& what) {
    std::istringstream in(sysfiles::text_of(path));
    std::string line;
    unsigned long long free_kib = 0, active_kib = 0, inactive_kib = 0;
    bool has_free = false;
    while (std::getline(in, line)) {
        unsigned long long kib = 0;
        // The conversion ends at the number, so a value is accepted once its key and digits match.
        // MemAvailable returns at once, whatever fallback figures earlier lines have filled in.
        if (std::sscanf(line.c_str(), "MemAvailable: %llu kB", &kib) == 1) {
            bytes = static_cast<std::uint64_t>(kib) * 1024;
            what = "MemAvailable in " + path;
            return true;
        }
        if (std::sscanf(line.c_str(), "MemFree: %llu kB", &kib) == 1) free_kib = kib, has_free = true;
        if (std::sscanf(line.c_str(), "Active(file): %llu kB", &kib) == 1) active_kib = kib;
        if (std::sscanf(line.c_str(), "Inactive(file): %llu kB", &kib) == 1) inactive_kib = kib;
    }
    // MemFree is the one figure the fallback cannot do without. A missing file list only counts as
    // 0, which makes the estimate smaller, never larger.
    if (!has_free) return false;
    bytes = static_cast<std::uint64_t>(free_kib + active_kib + inactive_kib) * 1024;
    what = "MemFree, Active(file) and Inactive(file) in " + path;
    return true;
}

}  // namespace

// Lists the folders from the group itself up to the mount, deepest first: path "/a/b" gives
// root/a/b, root/a, root, and "/" gives root alone. Callers rely on this order to tell the
// process's own group from its parents.
std::vector<std::string> group_folders(const std::string& root, const std::string& path) {
    std::vector<std::string> parts;
    std::istringstream in(path);
    for (std::string part; std::getline(in, part, '/');) {
        if (part.empty() || part == ".") continue;
        // A path that climbs with ".." points outside the part of the tree visible here, so no
        // folder below the mount can be trusted to match it and only the mount itself is looked
        // at.
        if (part == "..") return {root};
        parts.push_back(part);
    }
    std::vector<std::string> out;
    for (std::size_t n = parts.size(); n > 0; --n) {
        std::string d = root;
        for (std::size_t i = 0; i < n; ++i) d += "/" + parts[i];
        out.push_back(std::move(d));
    }
    out.push_back(root);
    return out;
}

// Compares whole names between commas, so "cpu" is found in "cpu,cpuacct" but not in "cpuset". An
// empty list names nothing.
bool names_controller(const std::string& controllers, const std::string& controller) {
    std::istringstream names(controllers);
    for (std::string name; std::getline(names, name, ',');)
        if (name == controller) return true;
    return false;
}

// Takes the first word only if it is all digits, so "max" and "-1" are refused; with `alone` a
// second word refuses the file too. On failure v keeps its value, which group_memory relies on for
// its defaults.
bool read_number(const std::string& path, std::uint64_t& v, bool alone) {
    std::istringstream in(sysfiles::text_of(path));
    std::string word, rest;
    if (!(in >> word) || (alone && in >> rest) || word.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // The word holds digits only by now, so what can still throw is a number too large for the
    // type, which counts as unreadable.
    try {
        v = std::stoull(word);
        return true;
    } catch (...) {
        return false;
    }
}

bool read_stat(const std::string& path, const std::string& key, std::uint64_t& v) {
    std::istringstream in(sysfiles::text_of(path));
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string k;
        unsigned long long n = 0;
        // The whole key must match and a number must follow it. The first such line decides, and v
        // stays untouched when there is none.
        if (words >> k >> n && k == key) {
            v = n;
            return true;
        }
    }
    return false;
}

// An empty prefix reads the v2 names (active_file, file, shmem); "total_" reads the v1 names that
// include the child groups (total_active_file, total_cache, total_shmem). The page cache is called
// "file" in the one and "cache" in the other, hence the separate key.
std::uint64_t stat_file_cache(const std::string& path, const std::string& prefix) {
    std::istringstream in(sysfiles::text_of(path));
    std::string line;
    std::uint64_t active = 0, inactive = 0, cache = 0, shmem = 0;
    bool has_cache = false, has_shmem = false;
    const std::string cache_key = prefix.empty() ? "file" : prefix + "cache";
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string k;
        unsigned long long n = 0;
        if (!(words >> k >> n)) continue;
        if (k == prefix + "active_file") active = n;
        else if (k == prefix + "inactive_file") inactive = n;
        else if (k == cache_key) cache = n, has_cache = true;
        else if (k == prefix + "shmem") shmem = n, has_shmem = true;
    }
    // For example active 300, inactive 200, cache 450 and shmem 100 give min(500, 350) = 350.
    // Shared memory larger than the cache gives 0 instead of wrapping around, and the bound
    // applies only when both figures were read.
    std::uint64_t lists = active + inactive;
    // Kernels keep shared memory on the anonymous lists; should one count it
    // with the file pages, the page cache less shared memory still bounds them.
    if (has_cache && has_shmem) lists = std::min(lists, cache > shmem ? cache - shmem : 0);
    return lists;
}

ControllerGroups::ControllerGroups(const std::string& self_cgroup, const std::string& controller) {
    std::istringstream in(sysfiles::text_of(self_cgroup));
    std::string line;
    while (std::getline(in, line)) {
        // A line reads "id:controllers:path". Only the first two colons split it, so a path may
        // hold colons itself; a line with fewer than two is skipped.
        const std::size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
        // The v2 group is the line "0::/path". Both tests run on every line since a machine may
        // mount v1 and v2 side by side, in which case both groups are filled in.
        if (line.compare(0, a, "0") == 0 && controllers.empty()) {
            v2 = path;
            has_v2 = true;
        }
        if (names_controller(controllers, controller)) {
            v1 = path;
            v1_controllers = controllers;
            has_v1 = true;
        }
    }
}

// Controllers mounted together may have their folder under the joint name: for "cpu" listed as
// "cpu,cpuacct" both root/cpu and root/cpu,cpuacct are tried. A controller listed alone gives one
// folder, so nothing is read twice.
std::vector<std::string> ControllerGroups::v1_mounts(const std::string& root, const std::string& controller) const {
    std::vector<std::string> mounts{root + "/" + controller};
    if (v1_controllers != controller) mounts.push_back(root + "/" + v1_controllers);
    return mounts;
}

bool group_memory(const Sources& at, GroupMemory& out) {
    const ControllerGroups groups(at.self_cgroup, "memory");
    bool found = false;
    // Keeps the level with the least room, which need not be the one with the lowest limit, as a
    // parent's usage includes its other children. On a tie the level met first stays.
    const auto take = [&](GroupMemory level) {
        if (!found || level.room() < out.room()) out = std::move(level);
        found = true;
    };
    // Every level from the own group up to the mount: a limit set on a parent
    // (a Slurm job, a systemd slice) binds while the own group says "max". A
    // level without a limit, or whose files are missing or unreadable, is
    // skipped. The first level that exists is the process's own group (inside
    // a container its files are at the root of the mount).
    if (groups.has_v2) {
        bool own = true;
        for (const std::string& d : group_folders(at.cgroup_root, groups.v2)) {
            GroupMemory level;
            // The usage file alone tells whether the level exists. A group whose limit is "max" is
            // not taken, yet it still uses up `own`, so a limit found above it is reported as a
            // parent's.
            const bool exists = read_number(d + "/memory.current", level.usage);
            if (exists && read_number(d + "/memory.max", level.limit)) {
                // a missing stat file leaves no cache to count: the usage is held whole
                level.file_cache = stat_file_cache(d + "/memory.stat", "");
                level.source = d + "/memory.max";
                level.own = own;
                take(std::move(level));
            }
            own = own && !exists;
        }
    }
    if (groups.has_v1) {
        for (const std::string& mount : groups.v1_mounts(at.cgroup_root, "memory")) {
            bool own = true;
            for (const std::string& d : group_folders(mount, groups.v1)) {
                GroupMemory level;
                const bool exists = read_number(d + "/memory.usage_in_bytes", level.usage);
                // Skipping here leaves `own` set, so the first folder that does exist still counts
                // as the process's own group.
                if (!exists) continue;
                // Both start at "no limit" and keep that when their read fails, so either one
                // alone is enough to find a limit.
                std::uint64_t limit = kNoLimit, hierarchical = kNoLimit;
                read_number(d + "/memory.limit_in_bytes", limit);
                // the least limit over the group and its ancestors, also where
                // the ancestors' folders are not visible
                read_stat(d + "/memory.stat", "hierarchical_memory_limit", hierarchical);
                level.file_cache = stat_file_cache(d + "/memory.stat", "total_");
                if (std::min(limit, hierarchical) < kNoLimit) {
                    level.limit = std::min(limit, hierarchical);
                    // A hierarchical limit below the group's own comes from an ancestor: with 8
                    // GiB set here and 4 GiB hierarchical, the limit is 4 GiB, `own` is false and
                    // the source names memory.stat.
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

MemoryRoom memory_room(const Sources& at) {
    MemoryRoom room;
    std::uint64_t v = 0;
    if (mem_available(at.meminfo, v, room.what)) room.bytes = v;
    GroupMemory group;
    // The group replaces the machine's figure only when it leaves less, and bytes and text change
    // together so that the message explains the number returned.
    if (group_memory(at, group) && group.room() < room.bytes) {
        room.bytes = group.room();
        room.what = std::string(group.own ? "the room left under its control group's memory limit of "
                                          : "the room left under the memory limit of a parent of its control group, ") +
                    memory_text(static_cast<double>(group.limit)) + " (" + group.source + "), " +
                    memory_text(static_cast<double>(group.usage)) + " in use of which " +
                    memory_text(static_cast<double>(group.file_cache)) +
                    " is file cache the kernel drops (its active and inactive file pages; shared memory and tmpfs "
                    "are no room)";
    }
    return room;
}

// Returns the tightest CPU quota over all levels in whole cores, or 0 when none is set.
unsigned quota_cores(const Sources& at) {
    const ControllerGroups groups(at.self_cgroup, "cpu");
    double least = 0;
    const auto take = [&](double quota, double period) {
        // Refusing a zero period avoids a division by zero, and refusing a zero quota keeps 0 free
        // to mean "none found yet" in `least`.
        if (quota <= 0 || period <= 0) return;
        const double cores = quota / period;
        if (least == 0 || cores < least) least = cores;
    };
    if (groups.has_v2) {
        for (const std::string& d : group_folders(at.cgroup_root, groups.v2)) {
            std::istringstream in(sysfiles::text_of(d + "/cpu.max"));
            // Read as text because the first field may be the word "max"; the strtod check below
            // then accepts it only if the whole word is a number.
            std::string quota;
            double period = 0;
            if (!(in >> quota >> period) || quota == "max") continue;
            char* end = nullptr;
            const double q = std::strtod(quota.c_str(), &end);
            if (end != quota.c_str() && *end == '\0') take(q, period);
        }
    }
    if (groups.has_v1) {
        for (const std::string& mount : groups.v1_mounts(at.cgroup_root, "cpu")) {
            for (const std::string& d : group_folders(mount, groups.v1)) {
                // "-1" (no quota) is no number here and is skipped
                std::uint64_t quota = 0, period = 0;
                if (read_number(d + "/cpu.cfs_quota_us", quota) && read_number(d + "/cpu.cfs_period_us", period))
                    take(static_cast<double>(quota), static_cast<double>(period));
            }
        }
    }
    if (least == 0) return 0;
    // Part of a core rounds up: 150000 over 100000 is 1.5 and gives 2, while 0.5 gives 1. The
    // small subtraction keeps a quotient a rounding error above a whole number from gaining a
    // core.
    return static_cast<unsigned>(std::max(1.0, std::ceil(least - 1e-9)));
}

unsigned usable_cores(const Sources& at) {
    unsigned n = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
    // Reached when the affinity call fails, as it does where the kernel's CPU mask is larger than
    // cpu_set_t. hardware_concurrency may itself return 0 for unknown, hence the floor of 1.
    if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
    const unsigned quota = quota_cores(at);
    // The quota can only lower the count: 8 permitted CPUs with a quota of 2 give 2, and a quota
    // of 16 leaves 8.
    if (quota > 0) n = std::min(n, quota);
    return std::max(n, 1u);
}

// Units are powers of 1024 and stop at GiB: 512 MiB reads "512.0 MiB", 1536 MiB reads "1.5 GiB"
// and 2 TiB reads "2048.0 GiB".
std::string memory_text(double bytes) {
    char buf[48];
    const double mib = bytes / (1024.0 * 1024.0);
    if (mib < 1024.0)
        std::snprintf(buf, sizeof buf, "%.1f MiB", mib);
    else
        std::snprintf(buf, sizeof buf, "%.1f GiB", mib / 1024.0);
    return buf;
}

}  // namespace pv::cgroups
