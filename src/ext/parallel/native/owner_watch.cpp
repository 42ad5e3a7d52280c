#include "parallel/native/owner_watch.hpp"
#include "native/forks.hpp"
#include "tools/native/staging.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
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
    // the owner by its start time too: a process that has ended, or whose id
    // now names a later process, is gone (a zombie included: the helpers of a
    // killed run are handed to the system's first process, which may take its
    // time to reap them)
    const std::optional<pv::tools::Owner> who = pv::tools::Owner::of(owner);
    auto ended = [&] {
        // without a stat to read: gone only if no process has the id
        return who ? who->gone() : kill(owner, 0) != 0 && errno == ESRCH;
    };
    if (use_descriptor) {
        const int fd = static_cast<int>(syscall(SYS_pidfd_open, owner, 0));
        if (fd >= 0 && ended()) {
            close(fd);  // the descriptor may name a later process of that id
            return;
        }
        if (fd >= 0) {
            pollfd p{fd, POLLIN, 0};
            while (poll(&p, 1, -1) < 0 && errno == EINTR) {
            }
            close(fd);
            return;
        }
        if (errno == ESRCH) return;
    }
    while (!ended() && !(parent_at_start == owner && getppid() != owner))
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
}

bool watch_owner(pid_t owner) {
    if (owner == getpid()) return true;
    // (fork generation, owner) pairs: a forked child inherits the list but none of the threads
    const std::uint64_t self = pv::forks::generation();
    static std::mutex mutex;
    static auto* watched = new std::vector<std::pair<std::uint64_t, pid_t>>();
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
