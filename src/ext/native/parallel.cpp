#include "native/parallel.hpp"

#include <sched.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace pv {

unsigned default_threads() {
    unsigned n = 0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = static_cast<unsigned>(CPU_COUNT(&set));
    if (n == 0) n = std::thread::hardware_concurrency();
    // The usual cap on a process's threads: worker pools (joblib's among them)
    // set it in each worker to its share of the cores, so several workers
    // reading and computing at once do not oversubscribe the machine.
    if (const char* cap = std::getenv("OMP_NUM_THREADS")) {
        char* end = nullptr;
        const long v = std::strtol(cap, &end, 10);
        if (end != cap && v > 0) n = std::min(n, static_cast<unsigned>(std::min<long>(v, 1024)));
    }
    return std::clamp(n, 1u, 8u);
}

void parallel_for(std::size_t n, unsigned threads, const std::function<void(std::size_t, unsigned)>& fn) {
    if (n == 0) return;
    if (threads == 0) threads = default_threads();
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, n));
    if (threads <= 1) {
        for (std::size_t i = 0; i < n; ++i) fn(i, 0);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::exception_ptr first_error;
    std::mutex m;
    auto work = [&](unsigned worker) {
        try {
            for (std::size_t i; (i = next.fetch_add(1)) < n;) fn(i, worker);
        } catch (...) {
            std::lock_guard<std::mutex> lock(m);
            if (!first_error) first_error = std::current_exception();
            next.store(n);
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work, t);
    work(0);
    for (auto& t : pool) t.join();
    if (first_error) std::rethrow_exception(first_error);
}

}  // namespace pv
