// The lock that keeps two writers out of one model directory (writer_lock.hpp).
#include "model/store/writer_lock.hpp"

#include "model/store_text.hpp"
#include "native/regular_file.hpp"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pv::model {

namespace {

py::str lock_path(py::handle dir) { return cat(dir, "/", kLockFile); }

// The process id a lock file holds, as text ("an unknown process" when empty).
std::string holder_of(int fd) {
    char buf[32] = {0};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    std::string pid = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    return pid.empty() ? std::string("an unknown process") : "process " + pid;
}

// A lock file that is no regular file (a FIFO, a folder, a link: something
// put in its place) cannot be locked: refused naming it as the lock.
[[noreturn]] void refuse_lock_file(py::handle dir, py::handle path, unsigned mode) {
    PyErr_Format(PyExc_ValueError,
                 "'%S' is not a regular file (it is %s), but it is the writers' lock of '%S': remove it (no writer "
                 "holds it) and write again",
                 path.ptr(), S_ISLNK(mode)   ? "a symbolic link"
                 : S_ISDIR(mode) ? "a folder"
                                 : pv::special_file_kind(mode), text(dir).ptr());
    throw py::error_already_set();
}

}  // namespace

bool lock_held(py::handle dir) {
    const std::string name = fs_path(lock_path(dir));
    const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    bool held = false;
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) held = errno == EWOULDBLOCK;
    ::close(fd);  // releases the probe's own lock, if it got one
    return held;
}

WriteLock::WriteLock(py::handle dir) {
    py::str path = lock_path(dir);
    const std::string name = fs_path(path);
    struct stat st;
    if (::lstat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) refuse_lock_file(dir, path, st.st_mode);
    // non-blocking, so a FIFO put in its place between the look and the open never blocks
    fd_ = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd_ < 0) {
        const int error = errno;
        if (::lstat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) refuse_lock_file(dir, path, st.st_mode);
        raise_os_error(error, path);
    }
    if (::fstat(fd_, &st) == 0 && !S_ISREG(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        refuse_lock_file(dir, path, st.st_mode);
    }
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        const std::string holder = error == EWOULDBLOCK ? holder_of(fd_) : std::string();
        ::close(fd_);
        fd_ = -1;
        if (error != EWOULDBLOCK) raise_os_error(error, path);
        PyErr_Format(PyExc_BlockingIOError,
                     "the model directory '%S' is being written by %s, which holds its lock '%S': one writer at a "
                     "time, write again once it has ended",
                     text(dir).ptr(), holder.c_str(), path.ptr());
        throw py::error_already_set();
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        raise_os_error(error, path);
    }
}

WriteLock::~WriteLock() {
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace pv::model
