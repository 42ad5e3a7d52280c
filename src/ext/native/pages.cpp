#include "native/pages.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

namespace pv::pages {

namespace {

// The files of freed tables this process keeps, and how much it has filled
// at once: what is kept never exceeds that, so a worker holds between its
// dates at most the tables of its largest date.
struct Store {
    std::mutex lock;
    bool on = false;
    long pid = 0;  // the process whose files these are
    std::size_t live = 0, most_live = 0, kept_bytes = 0;
    struct Entry {
        int fd;
        std::size_t bytes;
        void* fill;  // its shared mapping, page tables set up (or none): a table of its size writes through it at once
    };
    std::vector<Entry> files;

    // A forked child inherits the parent's descriptors of kept files: their
    // pages may still be the parent's tables' own, so it never writes them.
    void own_process() {
        const long self = static_cast<long>(getpid());
        if (pid == self) return;
        for (const Entry& e : files) {  // the child's own copies of them
            if (e.fill) munmap(e.fill, e.bytes);
            close(e.fd);
        }
        files.clear();
        kept_bytes = live = most_live = 0;
        pid = self;
    }
};

Store& store() {
    static Store* s = new Store();  // never destroyed: tables may outlive static destruction
    return *s;
}

// A kept file of about `bytes`, or fd -1. One of another size is resized (a
// shrunk file gives its tail pages back) and comes without a mapping.
Store::Entry take_kept(Store& s, std::size_t bytes) {
    if (s.files.empty()) return {-1, 0, nullptr};
    // the smallest that is large enough, else the largest
    auto best = s.files.end();
    for (auto it = s.files.begin(); it != s.files.end(); ++it) {
        if (it->bytes >= bytes) {
            if (best == s.files.end() || best->bytes < bytes || it->bytes < best->bytes) best = it;
        } else if (best == s.files.end() || (best->bytes < bytes && it->bytes > best->bytes)) {
            best = it;
        }
    }
    Store::Entry e = *best;
    s.files.erase(best);
    s.kept_bytes -= e.bytes;
    if (e.bytes == bytes) return e;
    if (e.fill) munmap(e.fill, e.bytes);
    if (ftruncate(e.fd, static_cast<off_t>(bytes)) != 0) {
        close(e.fd);
        return {-1, 0, nullptr};
    }
    return {e.fd, bytes, nullptr};
}

// Under an address-space limit a mapping kept beside a table's own would count
// twice against it.
bool address_space_limited() {
    rlimit r{};
    return getrlimit(RLIMIT_AS, &r) == 0 && r.rlim_cur != RLIM_INFINITY;
}

void* map(int fd, std::size_t bytes, int flags) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, flags, fd, 0);
    return p == MAP_FAILED ? nullptr : p;
}

}  // namespace

Mapping::~Mapping() { munmap(addr_, bytes_); }

std::shared_ptr<File> File::create(std::size_t bytes) {
    bytes = std::max<std::size_t>(bytes, 1);  // a table without cells still has a buffer
    Store& s = store();
    Store::Entry kept{-1, 0, nullptr};
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.own_process();
        if (s.on) kept = take_kept(s, bytes);
    }
    int fd = kept.fd;
    const bool reused = fd >= 0;
    if (fd < 0) {
        fd = memfd_create(kFileName, MFD_CLOEXEC);
        if (fd < 0) return nullptr;
        if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) {
            close(fd);
            return nullptr;
        }
    }
    void* fill = kept.fill;
    if (!fill) {
        fill = map(fd, bytes, MAP_SHARED);
        if (!fill) {
            close(fd);
            return nullptr;
        }
#ifdef MADV_POPULATE_WRITE
        // a kept file's pages exist: its page table is set up at once rather
        // than page by page as the filling first touches them
        if (reused) madvise(fill, bytes, MADV_POPULATE_WRITE);
#endif
    }
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.live += bytes;
        s.most_live = std::max(s.most_live, s.live);
    }
    return std::shared_ptr<File>(new File(fd, bytes, fill, static_cast<long>(getpid())));
}

std::unique_ptr<Mapping> File::map_private() {
    if (fd_ < 0) return nullptr;
    void* p = map(fd_, bytes_, MAP_PRIVATE);
    if (!p) return nullptr;
    return std::make_unique<Mapping>(p, bytes_, shared_from_this());
}

void File::end_fill() {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.lock);
    // Where freed files are kept, the descriptor stays, and so does the filling
    // mapping (nothing writes through it while a table maps the file) for the
    // file's next filling, unless address space is limited.
    const bool keeps = s.on && pid_ == static_cast<long>(getpid());
    if (keeps && !address_space_limited()) return;
    if (fill_) munmap(fill_, bytes_);
    fill_ = nullptr;
    if (!keeps && fd_ >= 0) {
        close(fd_);  // the private mappings hold the file
        fd_ = -1;
    }
}

File::~File() {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.lock);
    const bool ours = pid_ == static_cast<long>(getpid());
    if (ours && s.pid == pid_) s.live -= std::min(s.live, bytes_);
    if (fd_ >= 0 && ours && s.on && s.pid == pid_ && s.kept_bytes + bytes_ <= s.most_live) {
        s.files.push_back({fd_, bytes_, fill_});
        s.kept_bytes += bytes_;
        return;
    }
    if (fill_) munmap(fill_, bytes_);
    if (fd_ >= 0) close(fd_);
}

namespace {

void close_kept(Store& s) {
    for (const Store::Entry& e : s.files) {
        if (e.fill) munmap(e.fill, e.bytes);
        close(e.fd);
    }
    s.files.clear();
    s.kept_bytes = 0;
}

}  // namespace

void keep_freed_files(bool on) {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.lock);
    s.own_process();
    s.on = on;
    if (!on) close_kept(s);
}

void give_back_kept() {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.lock);
    s.own_process();
    close_kept(s);
}

Kept kept() {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.lock);
    s.own_process();
    return {s.files.size(), s.kept_bytes};
}

}  // namespace pv::pages
