// The folders of a process's control group, from its own up to the mount:
// a limit set on any of them holds the process, and systemd sets them on the
// parents (a user's slice) rather than on the scope the process sits in.
//
// Python-free.
#pragma once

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

}  // namespace pv::cgroups
