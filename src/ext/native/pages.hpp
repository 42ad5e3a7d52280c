// Table memory in anonymous memory files: a table's values are written once
// into a file ("parvane-table") and every table made of them maps the file
// privately, so two tables with equal values share their physical pages until
// one of them writes a page (the kernel then gives the writer a page of its
// own: a copy on write). Each mapping is a separate, writable table; a write
// into one never shows in another.
//
// A file lives while a table maps it (or while it is being filled) and is
// given back to the system with the last one, unless this process keeps freed
// files for its next tables (`keep_freed_files`, the dataset run's workers):
// their pages, and the page tables of their filling mappings, are then written
// again rather than faulted in and zeroed anew.
//
// Python-free; thread-safe.
#pragma once

#include <cstddef>
#include <memory>

namespace pv::pages {

// The memory files' name, as /proc/<pid>/maps shows their mappings.
inline constexpr const char* kFileName = "parvane-table";

class File;

// One private mapping of a file: a table's values. Unmapped when destroyed.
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
    std::shared_ptr<File> file_;  // the last mapping of a file lets it go
};

// A file being filled: written through data() (a shared mapping, so the
// writes are the file's own pages), then mapped privately as often as tables
// of these values are needed.
class File : public std::enable_shared_from_this<File> {
public:
    // A file of `bytes` bytes mapped for filling (a kept one where there is,
    // its old contents left: the caller writes every byte), or nullptr where
    // the system gives no memory file or no mapping (callers then take the C
    // allocator).
    static std::shared_ptr<File> create(std::size_t bytes);
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    double* data() const { return static_cast<double*>(fill_); }
    std::size_t bytes() const { return bytes_; }

    // A new private mapping of the file's current values, or nullptr where
    // the system refuses one.
    std::unique_ptr<Mapping> map_private();

    // The filling is over: the shared mapping and the descriptor go (the
    // private mappings keep the file), unless freed files are kept: then both
    // stay for the file's next filling (nothing writes through the mapping
    // while a table maps the file).
    void end_fill();

private:
    File(int fd, std::size_t bytes, void* fill, long pid) : fd_(fd), bytes_(bytes), fill_(fill), pid_(pid) {}
    int fd_;
    std::size_t bytes_;
    void* fill_;
    long pid_;  // the process that made it: a forked child never keeps its parent's files
};

// Whether this process keeps the files of freed tables for its next ones, up
// to the bytes of the most it has filled at once (the dataset run's workers,
// whose dates repeat the same tables). Turning it off gives back what is kept.
void keep_freed_files(bool on);

// Gives back what is kept (keeping goes on): a table that does not fit beside
// it comes first.
void give_back_kept();

// What is kept now: the files and their bytes.
struct Kept {
    std::size_t files = 0, bytes = 0;
};
Kept kept();

}  // namespace pv::pages
