#include "native/parallel.hpp"

#include "native/control_groups.hpp"
#include "native/forks.hpp"
#include "native/system_files.hpp"

#include <omp.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>
#include <vector>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <mutex>
#include <system_error>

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

namespace {

// The pool: workers wait for a new generation of work, run their members of
// the team and count themselves out; the caller runs its own members and
// waits for the count to reach zero. Never destroyed (threads still waiting
// when the process ends are simply ended with it), and replaced, not cleaned
// up, in a forked child, where its threads do not exist.
class Pool {
public:
    void run(unsigned team, const std::function<void(unsigned)>& job) {
        std::unique_lock<std::mutex> use(use_, std::try_to_lock);
        if (!use.owns_lock()) {  // another thread's team is running: do ours here
            serial(team, job);
            return;
        }
        grow(team - 1);
        // the team runs on the threads that started (the caller alone when
        // none could): each takes every runners-th member
        const unsigned runners = 1 + std::min(started_.load(), team - 1);
        alone_.store(runners == 1 && refused_.load() != 0);
        std::vector<std::exception_ptr> errors(team);
        {
            std::lock_guard<std::mutex> lock(m_);
            job_ = &job;
            errors_ = &errors;
            members_ = team;
            runners_ = runners;
            pending_ = runners - 1;
            ++generation_;
        }
        if (runners > 1) wake_.notify_all();
        inside_ = true;
        run_members(0, team, runners, job, errors);
        inside_ = false;
        {
            std::unique_lock<std::mutex> lock(m_);
            done_.wait(lock, [&] { return pending_ == 0; });
            job_ = nullptr;
        }
        for (auto& e : errors)
            if (e) std::rethrow_exception(e);
    }

    static void serial(unsigned team, const std::function<void(unsigned)>& job) {
        std::exception_ptr first;
        for (unsigned t = 0; t < team; ++t) {
            try {
                job(t);
            } catch (...) {
                if (!first) first = std::current_exception();
            }
        }
        if (first) std::rethrow_exception(first);
    }

    static thread_local bool inside_;

    unsigned started() const { return started_.load(); }

    // The error of the last thread that could not start, where the last team
    // ran on its caller alone for it; 0 otherwise, and after the first one
    // given.
    int take_refusal() { return alone_.exchange(false) && !told_.exchange(true) ? refused_.load() : 0; }

private:
    // Starts threads until `workers` run. A thread that cannot start (a
    // process-count limit, a control group's task limit, no room for its
    // stack) is not counted, so no team ever waits for it; the next team tries
    // again.
    void grow(unsigned workers) {
        while (started_ < workers) {
            const unsigned index = started_;
            // the generation it has seen is the one before this team's, so a
            // thread that starts late still takes its member of this team
            const std::uint64_t seen = generation_;
            try {
                std::thread([this, index, seen] { work(index + 1, seen); }).detach();
            } catch (const std::system_error& e) {
                refused_.store(e.code().value() ? e.code().value() : EAGAIN);
                return;
            }
            ++started_;
        }
    }

    static void run_members(unsigned first, unsigned team, unsigned runners, const std::function<void(unsigned)>& job,
                            std::vector<std::exception_ptr>& errors) {
        for (unsigned t = first; t < team; t += runners) {
            try {
                job(t);
            } catch (...) {
                errors[t] = std::current_exception();
            }
        }
    }

    void work(unsigned runner, std::uint64_t seen) {
        inside_ = true;
        while (true) {
            const std::function<void(unsigned)>* job;
            std::vector<std::exception_ptr>* errors;
            unsigned team, runners;
            {
                std::unique_lock<std::mutex> lock(m_);
                wake_.wait(lock, [&] { return generation_ != seen; });
                seen = generation_;
                if (runner >= runners_) continue;  // not in this team
                job = job_;
                errors = errors_;
                team = members_;
                runners = runners_;
            }
            run_members(runner, team, runners, *job, *errors);
            std::lock_guard<std::mutex> lock(m_);
            if (--pending_ == 0) done_.notify_one();
        }
    }

    std::mutex use_;  // one team at a time
    std::mutex m_;
    std::condition_variable wake_, done_;
    const std::function<void(unsigned)>* job_ = nullptr;
    std::vector<std::exception_ptr>* errors_ = nullptr;
    unsigned members_ = 0, runners_ = 0, pending_ = 0;
    std::atomic<unsigned> started_{0};
    std::atomic<int> refused_{0};  // the error of the last thread that could not start
    std::atomic<bool> alone_{false}, told_{false};
    std::uint64_t generation_ = 0;
};

thread_local bool Pool::inside_ = false;

// Teams of this thread go to the OpenMP runtime (OpenMPTeams); never in a
// forked child.
thread_local bool t_openmp_teams = false;

void run_openmp_team(unsigned team, const std::function<void(unsigned)>& job) {
    std::vector<std::exception_ptr> errors(team);
    // The runtime's own team size (the one its host library set), so its
    // threads are neither added nor let go; members are dealt out over them.
#pragma omp parallel
    {
        const bool was_inside = Pool::inside_;
        Pool::inside_ = true;  // nested teams run serially on each thread
        const unsigned threads = static_cast<unsigned>(omp_get_num_threads());
        for (unsigned t = static_cast<unsigned>(omp_get_thread_num()); t < team; t += threads) {
            try {
                job(t);
            } catch (...) {
                errors[t] = std::current_exception();
            }
        }
        Pool::inside_ = was_inside;
    }
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
}

// The task limit of this process's control group: the least pids.max of its
// group and of every group above it (of the unified hierarchy or of the pids
// controller), empty where none is set or known.
std::string control_group_tasks() {
    std::istringstream groups(pv::sysfiles::text_of("/proc/self/cgroup"));
    std::string line, least;
    unsigned long long least_value = 0;
    while (std::getline(groups, line)) {
        const std::size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
        std::string root;
        if (controllers.empty())
            root = "/sys/fs/cgroup";
        else if (pv::cgroups::names_controller(controllers, "pids"))
            root = "/sys/fs/cgroup/" + controllers;
        else
            continue;
        for (const std::string& folder : pv::cgroups::group_folders(root, path)) {
            std::istringstream limit(pv::sysfiles::text_of(folder + "/pids.max"));
            std::string value;
            if (!(limit >> value) || value == "max") continue;
            char* end = nullptr;
            const unsigned long long n = std::strtoull(value.c_str(), &end, 10);
            if (end == value.c_str() || *end != '\0') continue;
            if (least.empty() || n < least_value) {
                least = value;
                least_value = n;
            }
        }
    }
    return least;
}

Pool* g_pool = nullptr;
std::once_flag g_pool_once;

void new_pool_in_child() { g_pool = new Pool(); }  // the parent's threads are not here

Pool& pool() {
    std::call_once(g_pool_once, [] {
        g_pool = new Pool();
        pv::forks::at_child(new_pool_in_child);
    });
    return *g_pool;
}

}  // namespace

void run_team(unsigned team, const std::function<void(unsigned)>& job) {
    if (team <= 1 || Pool::inside_) {
        Pool::serial(std::max(team, 1u), job);
        return;
    }
    if (t_openmp_teams && pv::forks::generation() == 0) {
        run_openmp_team(std::min(team, 256u), job);
        return;
    }
    pool().run(std::min(team, 256u), job);
}

unsigned pool_threads() { return pool().started(); }

std::string thread_start_refusal() {
    const int error = pool().take_refusal();
    if (error == 0) return "";
    std::string limits;
    auto add = [&](const std::string& text) { limits += (limits.empty() ? "" : ", or ") + text; };
    struct rlimit lim {};
    // the kernel does not hold root to RLIMIT_NPROC
    if (getrlimit(RLIMIT_NPROC, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && getuid() != 0)
        add("the process-count limit RLIMIT_NPROC (ulimit -u) of " +
            std::to_string(static_cast<unsigned long long>(lim.rlim_cur)) + ", which counts this user's threads too");
    if (const std::string tasks = control_group_tasks(); !tasks.empty())
        add("its control group's task limit (pids.max) of " + tasks);
    if (getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
        add("the address-space limit RLIMIT_AS (ulimit -v) of " +
            std::to_string(static_cast<unsigned long long>(lim.rlim_cur >> 20)) + " MiB, which leaves no room for a "
            "thread's stack");
    return "no thread of this process's pool could start (" + std::string(std::strerror(error)) +
           "), so its work ran on the calling thread alone" +
           (limits.empty() ? std::string(": a limit on this process's threads refused them")
                           : ", under " + limits) +
           "; a higher limit lets it use the cores again";
}

OpenMPTeams::OpenMPTeams() : previous_(t_openmp_teams) { t_openmp_teams = true; }
OpenMPTeams::~OpenMPTeams() { t_openmp_teams = previous_; }

void parallel_for(std::size_t n, unsigned threads, const std::function<void(std::size_t, unsigned)>& fn) {
    if (n == 0) return;
    if (threads == 0) threads = default_threads();
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, n));
    if (threads <= 1) {
        for (std::size_t i = 0; i < n; ++i) fn(i, 0);
        return;
    }
    std::atomic<std::size_t> next{0};
    run_team(threads, [&](unsigned worker) {
        try {
            for (std::size_t i; (i = next.fetch_add(1)) < n;) fn(i, worker);
        } catch (...) {
            next.store(n);  // the others stop taking items
            throw;
        }
    });
}

}  // namespace pv
