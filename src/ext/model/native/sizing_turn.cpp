/*
 * Takes an exclusive file lock, polling until it is had or a deadline passes. The constructor does
 * all the work in order: private folder, check of the opened folder, file named by a hash of the
 * group, then the lock. A failure at any of these steps leaves fd_ at -1 and a reason in why_,
 * except that an exception from the callback passes through. The destructor gives the lock up by
 * closing the descriptor.
 */
#include "model/native/sizing_turn.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pv::model {

namespace {

// Whether `st` is this user's own folder that no one else may enter.
bool own_private_folder(const struct stat& st) {
    return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

SizingTurn::SizingTurn(const std::string& temp_folder, const std::string& group, double seconds,
                       const std::function<void()>& look) {
    if (group.empty()) {
        why_ = "no group";
        return;
    }
    const std::string folder = temp_folder + "/parvane-turns-" + std::to_string(::geteuid());
    // An existing folder is accepted for now; the check on the opened descriptor decides whether
    // it is used.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        why_ = "folder: " + std::string(std::strerror(errno));
        return;
    }
    // opened without following a link, then checked as opened: this user's, closed to others
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (dir < 0 || ::fstat(dir, &st) != 0 || !own_private_folder(st)) {
        why_ = dir < 0 ? "folder: " + std::string(std::strerror(errno)) : "folder: not this user's own";
        if (dir >= 0) ::close(dir);
        return;
    }
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (unsigned char c : group) h = (h ^ c) * 1099511628211ull;
    char name[40];
    std::snprintf(name, sizeof name, "figure-pools-%016llx", static_cast<unsigned long long>(h));
    path_ = folder + "/" + name;
    // Opened relative to the checked descriptor, so a folder swapped in under the same path has no
    // effect. O_NONBLOCK keeps the open from hanging on a FIFO, which the type check then refuses.
    const int fd = ::openat(dir, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    // Saved because the close may overwrite errno.
    const int open_error = errno;
    ::close(dir);
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
        why_ = fd < 0 ? "file: " + std::string(std::strerror(open_error)) : "file: not this user's own";
        if (fd >= 0) ::close(fd);
        return;
    }
    using clock = std::chrono::steady_clock;
    const auto until = clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    int lock_error = 0;
    try {
        for (;;) {
            // The try comes before the deadline test, so a wait of zero seconds still gets one
            // attempt.
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                fd_ = fd;
                return;
            }
            lock_error = errno;
            if ((lock_error != EWOULDBLOCK && lock_error != EINTR) || clock::now() >= until) break;
            look();
        }
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
    why_ = lock_error == EWOULDBLOCK ? "waited" : "file: " + std::string(std::strerror(lock_error));
}

SizingTurn::~SizingTurn() {
    // The file itself stays for the next holder.
    if (fd_ >= 0) ::close(fd_);
}

}  // namespace pv::model
