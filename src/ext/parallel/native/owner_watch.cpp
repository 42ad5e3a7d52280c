#include "parallel/native/owner_watch.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434  // the same number on every architecture since Linux 5.3
#endif

namespace pv::parallel {

bool has_ended(pid_t pid) {
    if (kill(pid, 0) != 0 && errno == ESRCH) return true;
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    std::FILE* f = std::fopen(path, "r");
    if (!f) return false;
    char text[512];
    const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    // the state follows the command name, which is in parentheses and may hold any character
    const char* close = std::strrchr(text, ')');
    return close && close[1] == ' ' && (close[2] == 'Z' || close[2] == 'X');
}

namespace {

void end_when_gone(pid_t owner, pid_t parent_at_start) {
    wait_for_owner_end(owner, parent_at_start);
    // SIGTERM first, so that a helper with a handler for it (the shared-state
    // service) can run its exit clean-up; then the hard end
    kill(getpid(), SIGTERM);
    std::this_thread::sleep_for(std::chrono::milliseconds(kOwnerGoneGraceMs));
    _exit(1);
}

}  // namespace

void wait_for_owner_end(pid_t owner, pid_t parent_at_start, bool use_descriptor) {
    if (use_descriptor) {
        const int fd = static_cast<int>(syscall(SYS_pidfd_open, owner, 0));
        if (fd >= 0) {
            pollfd p{fd, POLLIN, 0};
            while (poll(&p, 1, -1) < 0 && errno == EINTR) {
            }
            close(fd);
            return;
        }
        if (errno == ESRCH) return;
    }
    while (!has_ended(owner) && !(parent_at_start == owner && getppid() != owner))
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
}

bool watch_owner(pid_t owner) {
    const pid_t self = getpid();
    if (owner == self) return true;
    // (process, owner) pairs: a forked child inherits the list but none of the threads
    static std::mutex mutex;
    static auto* watched = new std::vector<std::pair<pid_t, pid_t>>();
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& w : *watched)
        if (w.first == self && w.second == owner) return true;
    try {
        std::thread(end_when_gone, owner, getppid()).detach();
    } catch (const std::system_error&) {
        return false;
    }
    watched->emplace_back(self, owner);
    return true;
}

}  // namespace pv::parallel
