#include "model/evaluation/threads_lock.hpp"

#include "native/forks.hpp"

#include <cstdint>

namespace pv::model {
namespace {

// One mutex per kind of shared state and fork generation, made and looked up
// with the GIL held.
std::mutex& mutex_of(Shared what) {
    struct Locks {
        std::mutex pyplot, console;
    };
    static Locks* locks = nullptr;  // never freed at exit, when the interpreter is gone
    static std::uint64_t generation = 0;
    if (!locks || generation != pv::forks::generation()) {
        locks = new Locks;  // a forked child's: the parent's stay as the fork left them
        generation = pv::forks::generation();
    }
    return what == Shared::pyplot ? locks->pyplot : locks->console;
}

}  // namespace

ThreadsLock::ThreadsLock(Shared what) {
    std::mutex& m = mutex_of(what);
    py::gil_scoped_release released;
    hold_ = std::unique_lock<std::mutex>(m);
}

}  // namespace pv::model
