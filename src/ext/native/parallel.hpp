// Splitting independent work over a few threads, for native loops that run
// with the interpreter lock released. Python-free: work items must not touch
// the interpreter.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

namespace pv {

// Threads this process may use: its CPU affinity, capped by OMP_NUM_THREADS
// when set, at most 8.
unsigned default_threads();

// Runs job(t) for t in [0, team) at once: t = 0 on the calling thread, the
// others on the process's one pool of worker threads, which is started on first
// use, grows to the largest team asked for, lives until the process ends and is
// started anew in a child after fork(). A thread that cannot start (a
// process-count limit, a control group's task limit, no room for its stack) is
// never waited for: the members are dealt out over the threads that did start,
// down to the calling thread alone, and a later team tries again to start the
// missing ones. Returns when every member is done and
// rethrows the first exception one of them threw. A call made from inside a
// job (or while another thread's team runs) does its members one after the
// other on the calling thread, so nesting never waits on itself.
void run_team(unsigned team, const std::function<void(unsigned)>& job);

// Once per process, where the last team ran on its calling thread alone
// because no thread of the pool could start: a text naming why (the error, and the
// limits set on this process that refuse threads: RLIMIT_NPROC, a control
// group's pids.max, RLIMIT_AS). Empty otherwise.
std::string thread_start_refusal();

// The pool's worker threads started so far in this process (none in a forked
// child until its first team): their stacks and arenas are mapped already.
unsigned pool_threads();

// While one lives on a thread, the teams that thread starts run on the OpenMP
// runtime's threads instead of the process's pool. For work that a library
// running its own OpenMP teams calls back between its parallel regions
// (LightGBM calling a custom loss): its idle workers spin for a while after
// each region, so a team of the pool's threads would compete with them for
// the cores, while a team on the runtime's threads takes them over at once.
// Members are the same as on the pool, so results do not change. In a forked
// child (where the runtime's threads of the parent do not exist) teams stay
// on the pool.
class OpenMPTeams {
public:
    OpenMPTeams();
    ~OpenMPTeams();
    OpenMPTeams(const OpenMPTeams&) = delete;
    OpenMPTeams& operator=(const OpenMPTeams&) = delete;

private:
    bool previous_;
};

// Runs fn(i, worker) for i in [0, n) on up to `threads` threads (0: as many as
// useful); worker numbers run from 0 to threads - 1. The first exception thrown
// by a work item stops the others and is rethrown here.
void parallel_for(std::size_t n, unsigned threads, const std::function<void(std::size_t, unsigned)>& fn);

// Below this many elements of work a native loop runs on the calling thread:
// starting a team would cost more than it saves.
inline constexpr std::size_t kParallelWork = 200000;

// Threads worth using for `work` elements of independent work: one for small
// jobs, else default_threads().
inline unsigned threads_for(std::size_t work) { return work < kParallelWork ? 1u : default_threads(); }

// Threads worth using for a table of `rows` x `cols` whose columns are
// independent: one for small tables (thread start-up would dominate), and at
// least two columns per thread.
inline int column_threads(int64_t rows, int64_t cols) {
    if (cols < 2 || threads_for(static_cast<std::size_t>(rows * cols)) == 1) return 1;
    const int64_t by_cols = std::max<int64_t>(1, cols / 2);
    return static_cast<int>(std::min<int64_t>(static_cast<int64_t>(default_threads()), by_cols));
}

// Runs fn(begin, end) over [0, cols) split into `threads` contiguous ranges, so
// each thread keeps its own scratch and writes only its own output columns.
template <typename Fn>
void for_column_ranges(int64_t cols, int threads, Fn&& fn) {
    if (threads <= 1) {
        fn(int64_t{0}, cols);
        return;
    }
    const int64_t chunk = (cols + threads - 1) / threads;
    run_team(static_cast<unsigned>(threads), [&](unsigned t) {
        const int64_t b = static_cast<int64_t>(t) * chunk, e = std::min(cols, b + chunk);
        if (b < e) fn(b, e);
    });
}

}  // namespace pv
