// The turn the summaries of one memory control group (and one user) take to
// size and start their figure pools (figure_pool.cpp says why they take turns).
//
// The turn is a lock (flock) on a file of the user's own folder in the
// temporary folder, "parvane-turns-<uid>" (mode 0700, this user's, checked
// before use, never followed as a link), one file per memory group: the
// kernel frees the lock when its holder ends, however it ends, and no other
// user can make the folder's file, open it or hold its lock, so none can make
// a summary wait. Where the folder is not this user's own (another user made
// a folder of that name, or it is open to others) there is no turn.
//
// Python-free.
#pragma once

#include <functional>
#include <string>

namespace pv::model {

class SizingTurn {
public:
    // Waits for the turn of the memory group `group` (figure_workers.hpp's
    // memory_group_of; none
    // where empty) in the temporary folder `temp_folder`, at most `seconds` by
    // the monotonic clock, calling `look` between tries (it sleeps a moment;
    // an exception it throws ends the wait, the turn not had).
    SizingTurn(const std::string& temp_folder, const std::string& group, double seconds,
               const std::function<void()>& look);
    SizingTurn(const SizingTurn&) = delete;
    SizingTurn& operator=(const SizingTurn&) = delete;
    ~SizingTurn();

    // Whether the turn was had (none where the group or the folder is not
    // known or not this user's own, or the wait ran out).
    bool had() const { return fd_ >= 0; }
    // Why it was not had, for a test: "no group", "folder: <why>", "file:
    // <why>", "waited"; empty where it was.
    const std::string& why() const { return why_; }
    // The lock file's path (empty where none was opened).
    const std::string& path() const { return path_; }

private:
    int fd_ = -1;
    std::string why_, path_;
};

}  // namespace pv::model
