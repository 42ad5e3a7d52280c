#include "model/native/figure_workers.hpp"

#include "native/system_files.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <sstream>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace pv::model {
namespace {

using pv::sysfiles::ProcessFiles;

// The process a process works for, by its stat's fields after the name (which
// may hold spaces and parentheses): its state, then its parent; false where
// they are not there to read.
bool parent_of(const std::string& stat, long& parent) {
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    return static_cast<bool>(rest >> state >> parent);
}

bool marked(const std::string& env) {
    const std::string mark = std::string(kFigureWorkerMark) + "=";
    for (std::size_t at = 0; at < env.size();) {
        const std::size_t end = env.find('\0', at);
        const std::size_t len = (end == std::string::npos ? env.size() : end) - at;
        if (len >= mark.size() && env.compare(at, mark.size(), mark) == 0) return true;
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return false;
}

// The resident bytes of the process whose files these are, from its statm; 0
// when it is gone.
double resident_of(const ProcessFiles& files) {
    std::string statm;
    if (!files.read("statm", statm)) return 0;
    std::istringstream in(statm);
    unsigned long long size = 0, resident = 0;
    if (!(in >> size >> resident)) return 0;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

}  // namespace

long long sheet_of_name(const std::string& name) {
    const std::size_t n = std::strlen(kSheetName);
    if (name.compare(0, n, kSheetName) != 0 || name.size() == n) return 0;
    long long v = 0;
    for (std::size_t i = n; i < name.size(); ++i) {
        if (name[i] == '\n') break;
        if (name[i] < '0' || name[i] > '9') return 0;
        v = v * 10 + (name[i] - '0');
    }
    return v;
}

long long sheet_of_worker(long pid, const std::string& proc) {
    std::string comm;
    if (!ProcessFiles(proc, pid).read("comm", comm)) return 0;
    return sheet_of_name(comm);
}

double resident_bytes(long pid, const std::string& proc) { return resident_of(ProcessFiles(proc, pid)); }

std::string memory_group_of(const std::string& self_cgroup) {
    std::istringstream in(self_cgroup);
    std::string v1, v2;
    for (std::string line; std::getline(in, line);) {
        const std::size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
        if (line.compare(0, a, "0") == 0 && controllers.empty()) v2 = "0::" + path;
        // "memory" alone or among the controllers mounted together ("hugetlb,memory")
        for (std::size_t at = 0; at <= controllers.size();) {
            const std::size_t end = std::min(controllers.find(',', at), controllers.size());
            if (controllers.compare(at, end - at, "memory") == 0) v1 = "memory:" + path;
            at = end + 1;
        }
    }
    // a v1 memory controller holds the memory: the v2 hierarchy then has none
    return v1.empty() ? v2 : v1;
}

std::vector<FigureWorker> figure_workers_beside(bool idle, const std::string& proc) {
    std::vector<FigureWorker> out;
    // without its own groups this process cannot tell whose room a worker is in: it counts none
    std::string own_groups;
    if (!pv::sysfiles::read_text(proc + "/self/cgroup", own_groups) || own_groups.empty()) return out;
    // a worker shares this process's room where it is in its memory group, whatever its other groups are
    const std::string own_memory = memory_group_of(own_groups);
    const long self = static_cast<long>(getpid());
    DIR* d = opendir(proc.c_str());
    if (!d) return out;
    // A process may end (or be another user's, or change) at any read of its files: any read that fails
    // leaves it out of the count, as one gone. Its files are read through its folder, opened once, so they
    // are all one process's, never those of another that took its pid.
    std::string comm, groups, env, stat;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == self) continue;
        const ProcessFiles files(proc, pid);
        if (!files.read("comm", comm)) continue;
        const long long sheet = sheet_of_name(comm);
        if (sheet == 0 && !idle) continue;
        // its groups first: a process in other groups is no concern, and its environment may be long
        if (!files.read("cgroup", groups) ||
            (own_memory.empty() ? groups != own_groups : memory_group_of(groups) != own_memory))
            continue;
        if (sheet == 0 && !(files.read("environ", env) && marked(env))) continue;
        FigureWorker w;
        if (!files.read("stat", stat) || !parent_of(stat, w.parent)) continue;
        w.pid = pid;
        w.sheet = sheet;
        w.resident = resident_of(files);
        if (w.resident > 0) out.push_back(w);
    }
    closedir(d);
    return out;
}

void give_back_freed_memory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

}  // namespace pv::model
