// The exit and fork hooks of the dataset run's kept helpers (exit_hooks.cpp).
#pragma once

#include "py/api.hpp"

namespace pv::parallel {

// Makes a child of a plain fork forget this process's kept helpers (its exit
// would try to join them); once per process, before the first helper starts.
void watch_forks();

// The pool's workers are kept for the next run, but never hold the exit of the
// process that owns them: they end when it exits, at the interpreter's exit
// before its threads are joined and in a multiprocessing child's own exit
// path (which joins every child process it started before it ends, and the
// kept workers would wait for their idle timeout of minutes). Idle workers are
// shut down; those of a run still at work in a thread the exit will not wait
// for are killed, and the exit then waits a few seconds for that run to come
// out of the driver (a daemon thread still in native code when the
// interpreter finalizes would crash the process); a run in a thread the exit
// waits for keeps its workers. Held by the driver for the length of a run
// whose pool uses worker processes.
//
// Such runs also take turns: the pool's workers are one executor per process,
// which a failing run ends (and a run with another initializer replaces), so
// a run of another thread waits until the one at work has ended.
class PoolAtWork {
public:
    PoolAtWork();
    ~PoolAtWork();
    // Once the pool has run: its executor is running now.
    void pool_ran();
    PoolAtWork(const PoolAtWork&) = delete;
    PoolAtWork& operator=(const PoolAtWork&) = delete;

private:
    void start();
    py::object turn_;  // the process's lock of pool runs, held from the start to the end
    bool waited_for_;  // whether the run's thread is one the interpreter's exit joins
};

}  // namespace pv::parallel
