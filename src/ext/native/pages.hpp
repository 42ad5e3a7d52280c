// Table memory in anonymous memory files: a table's values are written once
// into a range of a file ("parvane-table") and every table made of them maps
// that range privately, so two tables with equal values share their physical
// pages until one of them writes a page (the kernel then gives the writer a
// page of its own: a copy on write). Each mapping is a separate, writable
// table; a write into one never shows in another.
//
// The ranges are carved out of a few large files (arenas), each held by one
// descriptor and one shared mapping through which ranges are filled: a process
// holds a handful of descriptors whatever the number of its tables, and a
// range freed and taken again is written through page tables already set up.
// Tables below kMinBytes are not made here (callers take the C allocator): a
// copy of one costs little, and every mapping then stands for at least that
// many bytes, so the kernel's limit on mappings is not reached before memory.
//
// A range lives while a table maps it (or while it is being filled). A freed
// range is kept for the process's next tables while it keeps freed memory
// (`keep_freed_files`: the dataset run's workers, until they go idle;
// `KeepForRun`: a run whose tasks the process runs itself) and for about a
// second otherwise (a stage
// called again at once finds its memory); then its pages are given back. The
// unmapping of tables and the giving back run on a background thread, off the
// caller's path, except under an address-space limit or past the thread's
// queue bound, where they run at once.
//
// A fork never sees its tables change: a range that a table mapped when the
// process forked is never reused or given back in place (its pages go with
// the arena), and a child never writes an arena it inherited. A child holds
// the descriptors of the arenas it inherited, so an arena made before a fork
// gives back the pages of its free ranges as it goes: the child keeps alive
// only the ranges it may map.
//
// Python-free; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace pv::pages {

// The memory files' name, as /proc/<pid>/maps shows their mappings.
inline constexpr const char* kFileName = "parvane-table";

// The least table made in a memory file: smaller ones are ordinary memory.
inline constexpr std::size_t kMinBytes = std::size_t{64} << 10;

struct Arena;

// One private mapping of a range: a table's values. Unmapped when destroyed
// (on the background thread).
class File;
class Mapping {
public:
    Mapping(void* addr, std::size_t bytes, std::shared_ptr<File> file)
        : addr_(addr), bytes_(bytes), file_(std::move(file)) {}
    ~Mapping();
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    void* data() const { return addr_; }

private:
    void* addr_;
    std::size_t bytes_;
    std::shared_ptr<File> file_;  // the last mapping of a range frees it
};

// A range being filled: written through data() (a shared mapping, so the
// writes are the file's own pages), then mapped privately as often as tables
// of these values are needed.
class File : public std::enable_shared_from_this<File> {
public:
    // A range of `bytes` bytes mapped for filling (a kept one where there is,
    // its old contents left: the caller writes every byte), or nullptr for a
    // table below kMinBytes or where the system gives no memory file or no
    // mapping (callers then take the C allocator).
    static std::shared_ptr<File> create(std::size_t bytes);
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    double* data() const { return static_cast<double*>(fill_); }
    std::size_t bytes() const { return bytes_; }

    // A new private mapping of the range's current values, or nullptr where
    // the system refuses one.
    std::unique_ptr<Mapping> map_private();

    // The filling is over: nothing writes through data() any more (under an
    // address-space limit its own mapping goes).
    void end_fill();

    File(std::shared_ptr<Arena> arena, std::size_t offset, std::size_t bytes, void* fill, bool own_fill,
         std::uint64_t forks)
        : arena_(std::move(arena)), offset_(offset), bytes_(bytes), fill_(fill), own_fill_(own_fill),
          forks_(forks) {}

private:
    std::shared_ptr<Arena> arena_;
    std::size_t offset_, bytes_;
    void* fill_;
    bool own_fill_;        // fill_ is a mapping of its own (under an address-space limit), not the arena's
    std::uint64_t forks_;  // the process's fork count when the range was taken
};

// Whether this process keeps the ranges of freed tables for its next ones, up
// to the bytes of the most it has filled at once (the dataset run's workers,
// whose dates repeat the same tables). Turning it off gives back what is kept.
void keep_freed_files(bool on);

// While one lives (a run whose tasks this process runs itself), freed ranges
// are kept as in a worker; the last one gives back what is kept.
class KeepForRun {
public:
    KeepForRun();
    ~KeepForRun();
    KeepForRun(const KeepForRun&) = delete;
    KeepForRun& operator=(const KeepForRun&) = delete;

private:
    std::uint64_t generation_;  // a child that inherits the object keeps nothing for its parent's run
};

// A task of a dataset worker, while it runs. A worker learns of no run's end:
// its tasks follow each other within milliseconds, so once the last one has
// ended and none has begun for about a second its run is over, and what it
// keeps for its next date is given back (give_back_next_date, on the
// background thread): a kept worker then holds little more than a fresh one.
class WorkerTask {
public:
    WorkerTask();
    ~WorkerTask();
    WorkerTask(const WorkerTask&) = delete;
    WorkerTask& operator=(const WorkerTask&) = delete;

private:
    std::uint64_t generation_;
};

// The run ended: gives back what the process keeps for its next date, that is
// the kept ranges, then the C allocator's free memory (keeping goes on; the pages are
// gone on return). Called where a run ends for the process: the last KeepForRun,
// keep_freed_files(false), and a worker gone idle (WorkerTask).
void give_back_next_date();

// Gives back what is kept (keeping goes on): a table that does not fit beside
// it comes first. The pages go at once, not on the background thread.
void give_back_kept();

// What is kept now: the ranges and their bytes.
struct Kept {
    std::size_t files = 0, bytes = 0;
};
Kept kept();

// Waits until the background thread has done all it was given (tests and
// measurements: what is given back is gone on return).
void settle();

}  // namespace pv::pages
