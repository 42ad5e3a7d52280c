// The one way this module learns of a fork: a generation counter that each
// child of a fork (os.fork, multiprocessing's fork and forkserver, a fork
// made by native code) starts one above its parent's. State that belongs to
// the process that made it (threads, kept files, helper processes, records)
// stores the generation it was made in and counts as inherited, so not this
// process's to use or end, once the counter has moved on. A process id is no
// such proof: a child of a child may be given its grandparent's old id.
//
// Python-free; async-signal-safe where a fork needs it.
#pragma once

#include <atomic>
#include <cstdint>

namespace pv::forks {

// 0 in the process that loaded the module; one more in each forked child.
std::uint64_t generation() noexcept;

// How many times this process has forked (a child starts from its parent's
// count): what a process shares with the children it made, such as a file
// they map, changes under them once this count has moved on.
std::uint64_t forks_made() noexcept;

// Runs `fn` in each forked child right after the fork, before anything else
// of the child's runs, in the order registered: for what must not stay as the
// parent left it (a mutex another thread of the parent held, a thread that is
// not there). Only async-signal-safe work; at most 32 handlers per process.
void at_child(void (*fn)()) noexcept;

// The one object of type T (made as T(generation)) that belongs to this
// process's fork generation, held in `current`: a forked child makes its own
// at its first use, and `let_go` is given the parent's (which a thread of the
// parent may have held at the fork) to give up what the child should not keep.
template <class T, class LetGo>
T& own_generation(std::atomic<T*>& current, LetGo&& let_go) {
    const std::uint64_t gen = generation();
    T* s = current.load(std::memory_order_acquire);
    while (!s || s->generation != gen) {
        T* inherited = s;
        auto* fresh = new T(gen);
        if (!current.compare_exchange_strong(s, fresh, std::memory_order_acq_rel)) {
            delete fresh;
            continue;
        }
        if (inherited) let_go(*inherited);
        return *fresh;
    }
    return *s;
}

}  // namespace pv::forks
