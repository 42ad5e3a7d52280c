#include "native/pages.hpp"

#include "native/forks.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace pv::pages {

using Clock = std::chrono::steady_clock;

// One large memory file, its ranges given to tables. Only the generation that
// made it takes ranges from it; its descriptor and shared mapping go with its
// last range (the store's list holds it while it may give more).
struct Arena {
    int fd = -1;
    std::size_t size = 0;
    void* base = nullptr;  // shared mapping of the whole file (none under an address-space limit)
    std::uint64_t generation = 0;
    std::uint64_t forks = 0;  // the process's fork count when it was made
    std::size_t end = 0;      // ranges were carved up to here
    std::size_t live = 0;     // ranges taken
    std::size_t dead = 0;     // bytes of ranges a fork child may map: never reused, gone with the arena
    std::size_t moving = 0;   // ranges being given back on the background thread
    struct Free {
        std::size_t bytes;
        bool populated;  // its pages are there (kept), not given back
    };
    std::map<std::size_t, Free> free;  // by offset
    ~Arena();
};

namespace {

constexpr std::size_t kArenaBytes = std::size_t{256} << 20;  // the first; later ones double, to 4 GiB
constexpr std::size_t kQueueBound = 4096;
constexpr auto kGrace = std::chrono::milliseconds(1000);
// A worker whose next task has not come this long after its last one ended has
// run its last date of the run: its tasks follow each other within milliseconds.
constexpr auto kIdle = std::chrono::milliseconds(1000);

std::size_t page_size() {
    static const std::size_t p = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return p;
}

// Under an address-space limit a mapping kept beside a table's own would count
// twice against it, and work left for later holds address space the next table
// may need.
bool address_space_limited() {
    rlimit r{};
    return getrlimit(RLIMIT_AS, &r) == 0 && r.rlim_cur != RLIM_INFINITY;
}

void* map(int fd, std::size_t bytes, std::size_t offset, int flags) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, fd, static_cast<off_t>(offset));
    return p == MAP_FAILED ? nullptr : p;
}

// ---- the background thread -------------------------------------------------------

// What is given back: a mapping, a file (its `holes` punched first), or a
// range's pages (the range then returns to its arena's free ranges, without
// pages).
struct Work {
    void* addr = nullptr;
    std::size_t bytes = 0;
    int fd = -1;
    std::shared_ptr<Arena> punch;  // the range [offset, offset + bytes) of this arena
    std::size_t offset = 0;
    std::vector<std::pair<std::size_t, std::size_t>> holes;  // (offset, bytes) of the file
};

void punch_hole(int fd, std::size_t offset, std::size_t bytes) {
#ifdef FALLOC_FL_PUNCH_HOLE
    fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), static_cast<off_t>(bytes));
#else
    (void)fd, (void)offset, (void)bytes;
#endif
}

void range_given_back(const Work& w);
void grace_over();

// The thread that unmaps and closes for the process, and gives kept memory
// back when its grace is over. One per fork generation: a child starts with
// none and none of its parent's queue (the parent's is left as it was).
struct Releaser {
    std::uint64_t generation;
    std::mutex lock;
    std::condition_variable wake, idle;
    std::deque<Work> queue;
    bool running = false, failed = false, busy = false;
    Clock::time_point due = Clock::time_point::max();

    explicit Releaser(std::uint64_t g) : generation(g) {}

    static void run(Work& w) {
        if (w.punch) {
            punch_hole(w.punch->fd, w.offset, w.bytes);
            range_given_back(w);
            return;
        }
        for (const auto& [offset, bytes] : w.holes) punch_hole(w.fd, offset, bytes);
        if (w.addr) munmap(w.addr, w.bytes);
        if (w.fd >= 0) close(w.fd);
    }

    void loop() {
        std::unique_lock<std::mutex> g(lock);
        while (true) {
            if (queue.empty()) {
                busy = false;
                idle.notify_all();
                if (due == Clock::time_point::max()) {
                    wake.wait(g);
                } else if (wake.wait_until(g, due) == std::cv_status::timeout && Clock::now() >= due) {
                    due = Clock::time_point::max();
                    g.unlock();
                    grace_over();
                    g.lock();
                }
                continue;
            }
            Work w = std::move(queue.front());
            queue.pop_front();
            busy = true;
            g.unlock();
            run(w);
            w = Work();
            g.lock();
        }
    }

    // Whether the thread runs (started here if not yet).
    bool started() {
        if (running) return true;
        if (failed) return false;
        try {
            std::thread([this] { loop(); }).detach();
            running = true;
        } catch (...) {
            failed = true;  // no thread: the work runs at once
        }
        return running;
    }

    void submit(Work w) {
        if (!address_space_limited()) {
            std::unique_lock<std::mutex> g(lock);
            if (queue.size() < kQueueBound && started()) {
                queue.push_back(std::move(w));
                wake.notify_one();
                return;
            }
        }
        run(w);
    }

    void remind_at(Clock::time_point t) {
        std::lock_guard<std::mutex> g(lock);
        if (!started()) return;
        due = t;
        wake.notify_one();
    }

    bool can_remind() {
        std::lock_guard<std::mutex> g(lock);
        return started();
    }

    void settle() {
        std::unique_lock<std::mutex> g(lock);
        idle.wait(g, [this] { return queue.empty() && !busy; });
    }
};

Releaser& releaser() {
    static std::atomic<Releaser*> current{nullptr};
    const std::uint64_t gen = forks::generation();
    Releaser* r = current.load(std::memory_order_acquire);
    while (!r || r->generation != gen) {
        // never destroyed: its thread runs until the process ends; a parent's
        // (inherited by a fork, its thread gone) is left untouched
        auto* fresh = new Releaser(gen);
        if (current.compare_exchange_strong(r, fresh, std::memory_order_acq_rel)) return *fresh;
        delete fresh;
    }
    return *r;
}

void submit_all(std::vector<Work>& later) {
    if (later.empty()) return;
    Releaser& r = releaser();
    for (Work& w : later) r.submit(std::move(w));
    later.clear();
}

// ---- the store of arenas -----------------------------------------------------------

// The arenas and what is kept, one per fork generation.
struct Store {
    std::uint64_t generation;
    std::mutex lock;
    bool on = false;       // keep_freed_files
    std::size_t runs = 0;  // KeepForRun objects alive
    std::size_t tasks = 0;  // WorkerTask objects alive
    bool idle_due = false;  // the last task ended: what is kept goes unless another begins within kIdle
    std::vector<std::shared_ptr<Arena>> arenas;
    std::size_t live = 0, most_live = 0, kept_bytes = 0;

    explicit Store(std::uint64_t g) : generation(g) {}

    bool keeping() const { return on || runs > 0; }
};

Store& store() {
    static std::atomic<Store*> current{nullptr};
    // A forked child: the parent's arenas are not its own to fill. Those no
    // inherited table maps go now (their descriptors and mappings are the
    // child's copies); the others go with their last table. A store that
    // another thread of the parent held at the fork is left as it was.
    return forks::own_generation(current, [](Store& inherited) {
        if (!inherited.lock.try_lock()) return;
        std::vector<std::shared_ptr<Arena>> old;
        old.swap(inherited.arenas);
        inherited.lock.unlock();
        old.clear();
    });
}

void add_free(Arena& a, std::size_t offset, std::size_t bytes, bool populated) {
    auto next = a.free.lower_bound(offset);
    if (next != a.free.end() && next->first == offset + bytes && next->second.populated == populated) {
        bytes += next->second.bytes;
        next = a.free.erase(next);
    }
    if (next != a.free.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second.bytes == offset && prev->second.populated == populated) {
            prev->second.bytes += bytes;
            return;
        }
    }
    a.free.emplace(offset, Arena::Free{bytes, populated});
}

// The arena's populated free ranges go to `later` to be given back.
void give_back_ranges(Store& s, const std::shared_ptr<Arena>& a, std::vector<Work>& later) {
    for (auto it = a->free.begin(); it != a->free.end();) {
        if (!it->second.populated) {
            ++it;
            continue;
        }
        s.kept_bytes -= std::min(s.kept_bytes, it->second.bytes);
        ++a->moving;
        Work w;
        w.punch = a;
        w.offset = it->first;
        w.bytes = it->second.bytes;
        later.push_back(std::move(w));
        it = a->free.erase(it);
    }
}

// Everything kept goes: whole arenas that nothing uses, else the kept ranges.
void give_back_all(Store& s, std::vector<Work>& later) {
    for (auto it = s.arenas.begin(); it != s.arenas.end();) {
        const std::shared_ptr<Arena>& a = *it;
        if (a->live == 0 && a->moving == 0) {
            for (auto& [offset, f] : a->free)
                if (f.populated) s.kept_bytes -= std::min(s.kept_bytes, f.bytes);
            it = s.arenas.erase(it);  // its pages go with its file
            continue;
        }
        give_back_ranges(s, a, later);
        ++it;
    }
}

// An arena without ranges in use goes where it cannot give any more (a fork
// may map some of its pages) or where nothing is kept.
void retire_if_unused(Store& s, const std::shared_ptr<Arena>& a) {
    if (a->live || a->moving || a->generation != s.generation) return;
    if (a->dead == 0 && s.keeping()) return;
    bool populated = false;
    for (auto& [offset, f] : a->free) populated = populated || f.populated;
    if (populated && a->dead == 0) return;  // kept for a while yet
    for (auto& [offset, f] : a->free)
        if (f.populated) s.kept_bytes -= std::min(s.kept_bytes, f.bytes);
    s.arenas.erase(std::remove(s.arenas.begin(), s.arenas.end(), a), s.arenas.end());
}

void range_given_back(const Work& w) {
    Store& s = store();
    std::shared_ptr<Arena> a = w.punch;
    {
        std::lock_guard<std::mutex> g(s.lock);
        if (a->moving) --a->moving;
        if (a->generation != s.generation) return;
        add_free(*a, w.offset, w.bytes, false);
        retire_if_unused(s, a);
    }
}

// ---- what is kept for the next date ------------------------------------------------

// Gives back what the process keeps for its next date: the kept ranges, then
// the C allocator's free memory. With `wait`, the pages are gone on return
// (not on the background thread itself, which would wait for itself).
void give_back_for_next_date(bool wait) {
    Store& s = store();
    std::vector<Work> later;
    {
        std::lock_guard<std::mutex> g(s.lock);
        give_back_all(s, later);
    }
    submit_all(later);
    if (wait) settle();
    malloc_trim(0);
}

void grace_over() {
    Store& s = store();
    std::vector<Work> later;
    bool idle = false;
    {
        std::lock_guard<std::mutex> g(s.lock);
        if (!s.keeping())
            give_back_all(s, later);
        else
            idle = s.idle_due && s.tasks == 0;
        s.idle_due = false;
    }
    submit_all(later);
    if (idle) give_back_for_next_date(false);
}

// A range of `bytes` (a multiple of the page size) from the store's own
// arenas: a kept one first (the smallest large enough), then one given back,
// then new space; nullptr arena where none has room.
struct Taken {
    std::shared_ptr<Arena> arena;
    std::size_t offset = 0;
    bool populated = false;
};

Taken take_range(Store& s, std::size_t bytes) {
    Taken best;
    std::size_t best_bytes = 0;
    int best_rank = 3;  // 0 kept, 1 given back, 2 new space
    for (const std::shared_ptr<Arena>& a : s.arenas) {
        if (a->generation != s.generation) continue;
        for (auto& [offset, f] : a->free) {
            if (f.bytes < bytes) continue;
            const int rank = f.populated ? 0 : 1;
            if (rank < best_rank || (rank == best_rank && f.bytes < best_bytes)) {
                best = {a, offset, f.populated};
                best_bytes = f.bytes;
                best_rank = rank;
            }
        }
        if (best_rank > 2 && a->size - a->end >= bytes) {
            best = {a, a->end, false};
            best_bytes = 0;
            best_rank = 2;
        }
    }
    if (!best.arena) return best;
    Arena& a = *best.arena;
    if (best_rank == 2) {
        a.end += bytes;
    } else {
        auto it = a.free.find(best.offset);
        const Arena::Free f = it->second;
        a.free.erase(it);
        if (f.bytes > bytes) a.free.emplace(best.offset + bytes, Arena::Free{f.bytes - bytes, f.populated});
        if (f.populated) s.kept_bytes -= std::min(s.kept_bytes, bytes);
    }
    return best;
}

std::shared_ptr<Arena> new_arena(Store& s, std::size_t bytes) {
    std::size_t size = kArenaBytes;
    for (std::size_t i = 0; i < s.arenas.size() && size < (std::size_t{4} << 30); ++i) size *= 2;
    size = std::max(size, bytes);
    const int fd = memfd_create(kFileName, MFD_CLOEXEC);
    if (fd < 0) return nullptr;
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        close(fd);
        return nullptr;
    }
    auto a = std::make_shared<Arena>();
    a->fd = fd;
    a->size = size;
    a->generation = s.generation;
    a->forks = forks::forks_made();
    if (!address_space_limited()) a->base = map(fd, size, 0, MAP_SHARED);  // else each filling maps its range
    s.arenas.push_back(a);
    return a;
}

}  // namespace

Arena::~Arena() {
    Work w;
    w.addr = base;
    w.bytes = size;
    w.fd = fd;
    // A child forked since the arena was made holds its descriptor (and the
    // shared mapping) for its whole life, and with it every page of the file:
    // the pages of the free ranges go now. The ranges a table mapped at a fork
    // stay whole (never in the free list), as the child may map them.
    if (generation == forks::generation() && forks != forks::forks_made())
        for (const auto& [offset, f] : free)
            if (f.populated) w.holes.emplace_back(offset, f.bytes);
    releaser().submit(std::move(w));
}

Mapping::~Mapping() {
    Work w;
    w.addr = addr_;
    w.bytes = bytes_;
    releaser().submit(std::move(w));
}

std::shared_ptr<File> File::create(std::size_t bytes) {
    if (bytes < kMinBytes) return nullptr;
    const std::size_t page = page_size();
    bytes = (bytes + page - 1) / page * page;
    Store& s = store();
    Taken t;
    {
        std::lock_guard<std::mutex> g(s.lock);
        t = take_range(s, bytes);
        if (!t.arena) {
            if (!new_arena(s, bytes)) return nullptr;
            t = take_range(s, bytes);
            if (!t.arena) return nullptr;
        }
        ++t.arena->live;
        s.live += bytes;
        s.most_live = std::max(s.most_live, s.live);
    }
    void* fill = t.arena->base ? static_cast<char*>(t.arena->base) + t.offset : nullptr;
    const bool own = !fill;
    if (own) {
        fill = map(t.arena->fd, bytes, t.offset, MAP_SHARED);
#ifdef MADV_POPULATE_WRITE
        // a kept range's pages exist: its page table is set up at once rather
        // than page by page as the filling first touches them
        if (fill && t.populated) madvise(fill, bytes, MADV_POPULATE_WRITE);
#endif
    }
    auto file = std::make_shared<File>(t.arena, t.offset, bytes, fill, own, forks::forks_made());
    if (!fill) return nullptr;  // the range goes back as the file goes
    return file;
}

std::unique_ptr<Mapping> File::map_private() {
    void* p = map(arena_->fd, bytes_, offset_, MAP_PRIVATE);
    if (!p) return nullptr;
    return std::make_unique<Mapping>(p, bytes_, shared_from_this());
}

void File::end_fill() {
    if (own_fill_ && fill_) munmap(fill_, bytes_);
    fill_ = nullptr;
    own_fill_ = false;
}

File::~File() {
    end_fill();
    Store& s = store();
    std::vector<Work> later;
    bool remind = false;
    {
        std::lock_guard<std::mutex> g(s.lock);
        Arena& a = *arena_;
        if (a.live) --a.live;
        if (a.generation == s.generation) {
            s.live -= std::min(s.live, bytes_);
            if (forks_ != forks::forks_made()) {
                // a child forked while a table mapped the range may still map
                // it: its pages stay as they are until the arena goes
                a.dead += bytes_;
            } else {
                const bool grace = !s.keeping() && !address_space_limited();
                if ((s.keeping() || grace) && s.kept_bytes + bytes_ <= s.most_live) {
                    add_free(a, offset_, bytes_, true);
                    s.kept_bytes += bytes_;
                    remind = grace;
                } else {
                    ++a.moving;
                    Work w;
                    w.punch = arena_;
                    w.offset = offset_;
                    w.bytes = bytes_;
                    later.push_back(std::move(w));
                }
            }
            retire_if_unused(s, arena_);
        }
    }
    if (remind) {
        Releaser& r = releaser();
        if (r.can_remind()) {
            r.remind_at(Clock::now() + kGrace);
        } else {
            std::lock_guard<std::mutex> g(s.lock);
            give_back_all(s, later);
        }
    }
    submit_all(later);
}

void keep_freed_files(bool on) {
    Store& s = store();
    bool ended = false;
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.on = on;
        ended = !s.keeping();
    }
    if (ended) give_back_for_next_date(true);
}

KeepForRun::KeepForRun() : generation_(forks::generation()) {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.lock);
    ++s.runs;
}

KeepForRun::~KeepForRun() {
    if (generation_ != forks::generation()) return;
    Store& s = store();
    bool ended = false;
    {
        std::lock_guard<std::mutex> g(s.lock);
        if (s.runs) --s.runs;
        ended = !s.keeping();
    }
    if (ended) give_back_for_next_date(true);
}

WorkerTask::WorkerTask() : generation_(forks::generation()) {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.lock);
    ++s.tasks;
    s.idle_due = false;
}

WorkerTask::~WorkerTask() {
    if (generation_ != forks::generation()) return;
    Store& s = store();
    bool idle = false;
    {
        std::lock_guard<std::mutex> g(s.lock);
        if (s.tasks) --s.tasks;
        idle = s.tasks == 0 && s.keeping();
        s.idle_due = idle;
    }
    if (!idle) return;
    Releaser& r = releaser();
    if (r.can_remind())
        r.remind_at(Clock::now() + kIdle);
    else
        give_back_for_next_date(true);  // no thread to wait for the next task: nothing is kept past a task
}

void give_back_next_date() { give_back_for_next_date(true); }

void give_back_kept() {
    Store& s = store();
    std::vector<Work> later;
    {
        std::lock_guard<std::mutex> g(s.lock);
        give_back_all(s, later);
    }
    submit_all(later);
    settle();
}

Kept kept() {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.lock);
    Kept k;
    for (const std::shared_ptr<Arena>& a : s.arenas)
        for (auto& [offset, f] : a->free) k.files += f.populated;
    k.bytes = s.kept_bytes;
    return k;
}

void settle() { releaser().settle(); }

}  // namespace pv::pages
