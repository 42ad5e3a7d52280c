#include "model/native/figure_workers.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <unistd.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace pv::model {
namespace {

// What the file holds, or what could be read of it: a process's files under
// /proc fail with ESRCH once it has ended, which may happen between the open
// and the read (a stream's buffer would throw on that failed read).
std::string read_all(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

long parent_of(const std::string& dir) {
    // the fields after the name, which may hold spaces and parentheses: state, then the parent
    const std::string stat = read_all(dir + "/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    return parent;
}

bool marked(const std::string& dir) {
    const std::string env = read_all(dir + "/environ");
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
    return sheet_of_name(read_all(proc + "/" + std::to_string(pid) + "/comm"));
}

double resident_bytes(long pid, const std::string& proc) {
    std::ifstream in(proc + "/" + std::to_string(pid) + "/statm");
    unsigned long long size = 0, resident = 0;
    if (!(in >> size >> resident)) return 0;
    return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

std::vector<FigureWorker> figure_workers_beside(bool idle, const std::string& proc) {
    std::vector<FigureWorker> out;
    const std::string own_groups = read_all(proc + "/self/cgroup");
    const long self = static_cast<long>(getpid());
    DIR* d = opendir(proc.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == self) continue;
        const std::string dir = proc + "/" + e->d_name;
        const long long sheet = sheet_of_name(read_all(dir + "/comm"));
        if (sheet == 0 && (!idle || !marked(dir))) continue;
        if (read_all(dir + "/cgroup") != own_groups) continue;
        FigureWorker w;
        w.pid = pid;
        w.parent = parent_of(dir);
        w.sheet = sheet;
        w.resident = resident_bytes(pid, proc);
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
