// Reading the kernel's small text files whole or not at all (system_files.hpp).
#include "native/system_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace pv::sysfiles {

namespace {

constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The kernel's files are regular ones: a folder, FIFO or device in a file's
// place (a fake tree, a mount over it) is no answer.
bool read_regular(int fd, std::string& out, std::size_t limit) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        out.clear();
        return false;
    }
    return read_open(fd, out, limit);
}

}  // namespace

bool read_open(int fd, std::string& out, std::size_t limit) {
    out.clear();
    // a kernel file says size 0: read in steps, the first one large enough for most
    std::size_t used = 0;
    out.resize(4096);
    for (;;) {
        if (used == out.size()) {
            if (used > limit) break;
            out.resize(std::min(out.size() * 2, limit + 1));
        }
        const ssize_t got = ::read(fd, out.data() + used, out.size() - used);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        if (got == 0) {
            out.resize(used);
            return true;
        }
        used += static_cast<std::size_t>(got);
        if (used > limit) break;
    }
    out.clear();
    out.shrink_to_fit();
    return false;
}

bool read_text(const std::string& path, std::string& out, std::size_t limit) {
    Fd f{::open(path.c_str(), kOpenFlags)};
    if (f.fd < 0) {
        out.clear();
        return false;
    }
    return read_regular(f.fd, out, limit);
}

std::string text_of(const std::string& path, std::size_t limit) {
    std::string out;
    read_text(path, out, limit);
    return out;
}

ProcessFiles::ProcessFiles(const std::string& proc, long pid) {
    if (pid <= 0) return;
    const std::string folder = proc + "/" + std::to_string(pid);
    dir_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

ProcessFiles::~ProcessFiles() {
    if (dir_ >= 0) ::close(dir_);
}

bool ProcessFiles::read(const char* name, std::string& out, std::size_t limit) const {
    out.clear();
    if (dir_ < 0) return false;
    Fd f{::openat(dir_, name, kOpenFlags)};
    if (f.fd < 0) return false;
    return read_regular(f.fd, out, limit);
}

}  // namespace pv::sysfiles
