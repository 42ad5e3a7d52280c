/*
 * Counts forks through one pthread_atfork registration: the parent's hook moves the fork count,
 * the child's moves the generation and then runs the registered handlers.
 */
#include "native/forks.hpp"

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <mutex>

namespace pv::forks {
namespace {

constexpr std::size_t kMaxHandlers = 32;
std::atomic<std::uint64_t> g_generation{0};
std::atomic<std::uint64_t> g_forks{0};
void (*g_handlers[kMaxHandlers])() = {};
std::atomic<std::size_t> g_count{0};

void child() {
    // Moved before the handlers run, so one that asks for generation() already gets the child's
    // number.
    g_generation.fetch_add(1, std::memory_order_relaxed);
    const std::size_t n = g_count.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n && i < kMaxHandlers; ++i)
        if (g_handlers[i]) g_handlers[i]();
}

void parent() { g_forks.fetch_add(1, std::memory_order_relaxed); }

// Registered at load, before any thread of ours exists, so every fork after
// it counts.
const int g_registered = pthread_atfork(nullptr, parent, child);

}  // namespace

std::uint64_t generation() noexcept {
    (void)g_registered;
    return g_generation.load(std::memory_order_relaxed);
}

std::uint64_t forks_made() noexcept {
    (void)g_registered;
    return g_forks.load(std::memory_order_relaxed);
}

void at_child(void (*fn)()) noexcept {
    // Orders registrations only; child() never takes it, so a fork while it is held cannot block
    // the handlers.
    static std::mutex registering;
    std::lock_guard<std::mutex> lock(registering);
    const std::size_t i = g_count.load(std::memory_order_relaxed);
    if (i >= kMaxHandlers || fn == nullptr) return;
    g_handlers[i] = fn;
    // Published after the slot is filled: a fork in between leaves the child the old count,
    // without the new handler.
    g_count.store(i + 1, std::memory_order_release);
}

}  // namespace pv::forks
