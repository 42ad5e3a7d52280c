// Day blocks kept from one date's reading for the next (kept_days.hpp): the
// store of kept blocks, one per fork generation, and one date's use of it.
#include "data/native/kept_days.hpp"

#include "data/native/packed_column.hpp"
#include "native/forks.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace pv::data {

namespace {

// A block's values, packed column after column (packed_column.hpp), in
// memory that grows as the columns are packed. A large one is an anonymous
// mapping of its own, so that the memory goes back to the system as the block
// goes (the C allocator would keep blocks of this size in its heap once a few
// were freed), and grows in place or moves without copying.
class Values {
public:
    static constexpr std::size_t kMapped = std::size_t{64} << 10;

    Values() = default;
    Values(Values&& o) noexcept
        : p_(std::exchange(o.p_, nullptr)), bytes_(std::exchange(o.bytes_, 0)), mapped_(o.mapped_) {}
    Values& operator=(Values&& o) noexcept {
        if (this != &o) {
            free_all();
            p_ = std::exchange(o.p_, nullptr);
            bytes_ = std::exchange(o.bytes_, 0);
            mapped_ = o.mapped_;
        }
        return *this;
    }
    ~Values() { free_all(); }

    std::uint8_t* data() const { return static_cast<std::uint8_t*>(p_); }
    std::size_t bytes() const { return bytes_; }

    // Room for at least `bytes`, what is held kept; false when there is no memory for it.
    bool reserve(std::size_t bytes) {
        if (bytes <= bytes_) return true;
        if (!p_) mapped_ = bytes >= kMapped;
        if (mapped_) {
            const std::size_t len = pages(bytes);
            void* m = p_ ? mremap(p_, bytes_, len, MREMAP_MAYMOVE)
                         : mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (m == MAP_FAILED) return false;
            p_ = m;
            bytes_ = len;
        } else {
            void* q = std::realloc(p_, bytes);
            if (!q) return false;
            p_ = q;
            bytes_ = bytes;
        }
        return true;
    }

    // Only the first `bytes` are used from here on: the whole pages past them go back to the system.
    void shrink(std::size_t bytes) {
        bytes = std::max<std::size_t>(bytes, 1);
        if (!p_ || bytes >= bytes_) return;
        if (mapped_) {
            const std::size_t keep = pages(bytes);
            if (keep < bytes_) munmap(static_cast<char*>(p_) + keep, bytes_ - keep);
            bytes_ = std::min(bytes_, keep);
        } else if (void* q = std::realloc(p_, bytes)) {
            p_ = q;
            bytes_ = bytes;
        }
    }

private:
    static std::size_t pages(std::size_t bytes) {
        static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        return (bytes + page - 1) / page * page;
    }
    void free_all() {
        if (!p_) return;
        if (!mapped_) std::free(p_);
        else munmap(p_, bytes_);
        p_ = nullptr;
        bytes_ = 0;
    }
    void* p_ = nullptr;
    std::size_t bytes_ = 0;
    bool mapped_ = false;
};

}  // namespace

struct KeptBlock {
    std::vector<FileIdentity> files;
    std::int64_t day = 0;
    std::size_t count = 0;  // values
    Values values;          // packed
    BlockRead read;
};

namespace {

using Blocks = std::unordered_map<std::string, std::shared_ptr<KeptBlock>>;

// The kept blocks and whether they are kept, one per fork generation.
struct Store {
    std::uint64_t generation;
    std::mutex lock;
    std::size_t runs = 0;  // KeepDaysForRun objects alive
    Blocks blocks;
    std::size_t bytes = 0;

    explicit Store(std::uint64_t g) : generation(g) {}
    bool keeping() const { return runs > 0; }

    // Everything kept leaves the store (for the caller to free outside its lock).
    Blocks take_all() {
        Blocks out;
        out.swap(blocks);
        bytes = 0;
        return out;
    }

    // The block goes; its memory is handed to `spare` when nothing else holds it.
    Blocks::iterator drop(Blocks::iterator it, std::vector<Values>& spare) {
        bytes -= std::min(bytes, it->second->values.bytes());
        if (it->second.use_count() == 1) spare.push_back(std::move(it->second->values));
        return blocks.erase(it);
    }
};

Store& store() {
    static std::atomic<Store*> current{nullptr};
    // a forked child keeps nothing of its parent's (its copies of the blocks
    // go); a store another thread held at the fork is left as it was
    return forks::own_generation(current, [](Store& inherited) {
        if (!inherited.lock.try_lock()) return;
        Blocks old = inherited.take_all();
        inherited.lock.unlock();
    });
}

void append_part(std::string& key, std::string_view part) {
    key += std::to_string(part.size());
    key += ':';
    key += part;
}

FileIdentity identity_of(const struct stat& st) {
    FileIdentity id;
    id.exists = true;
    id.dev = static_cast<std::uint64_t>(st.st_dev);
    id.ino = static_cast<std::uint64_t>(st.st_ino);
    id.size = static_cast<std::uint64_t>(st.st_size);
    id.mode = static_cast<std::uint64_t>(st.st_mode);
    id.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    id.ctime_ns = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
    return id;
}

}  // namespace

bool keeps_day_blocks() {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.lock);
    return s.keeping();
}

KeepDaysForRun::KeepDaysForRun() : generation_(forks::generation()) {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.lock);
    ++s.runs;
}

KeepDaysForRun::~KeepDaysForRun() {
    if (generation_ != forks::generation()) return;
    Store& s = store();
    Blocks gone;  // freed outside the lock
    std::lock_guard<std::mutex> g(s.lock);
    if (s.runs) --s.runs;
    if (!s.keeping()) gone = s.take_all();
}

void drop_kept_days() {
    Store& s = store();
    Blocks gone;  // freed outside the lock
    std::lock_guard<std::mutex> g(s.lock);
    gone = s.take_all();
}

KeptDays kept_days() {
    Store& s = store();
    std::lock_guard<std::mutex> g(s.lock);
    return {s.blocks.size(), s.bytes};
}

bool file_identities(const std::vector<std::string>& paths, std::vector<FileIdentity>& out) {
    out.clear();
    for (const std::string& p : paths) {
        struct stat st {};
        if (stat(p.c_str(), &st) == 0) {
            if (!S_ISREG(st.st_mode)) return false;
            out.push_back(identity_of(st));
        } else if (errno == ENOENT || errno == ENOTDIR) {
            out.push_back(FileIdentity{});
        } else {
            return false;
        }
    }
    return true;
}

std::string block_key(const std::vector<std::string>& paths, bool combined, const std::string& index_name,
                      const BlockSpec& spec, const DayGrid& grid) {
    std::string key;
    key.reserve(64 * (paths.size() + spec.labels.size()));
    key += combined ? 'C' : 'F';
    for (const std::string& p : paths) append_part(key, p);
    key += '|';
    append_part(key, index_name);
    for (std::size_t k = 0; k < spec.labels.size(); ++k) {
        append_part(key, spec.labels[k]);
        key += static_cast<char>('0' + static_cast<int>(k < spec.rule.size() ? spec.rule[k] : CellRule::Any));
    }
    for (const std::int64_t v : {static_cast<std::int64_t>(grid.rows), grid.first_ts, grid.step}) {
        key += '|';
        key += std::to_string(v);
    }
    return key;
}

// ---- one date's use --------------------------------------------------------------

struct DayBlocks::State {
    bool keeping = false;
    std::vector<Block> blocks;
    std::int64_t first_day = 0;
    std::vector<std::shared_ptr<KeptBlock>> hits;   // per block
    std::vector<std::unique_ptr<KeptBlock>> fresh;  // per block: read now, to be kept
    std::mutex spare_lock;
    std::vector<Values> spare;  // the memory of blocks that went, for the blocks read next
};

DayBlocks::DayBlocks(std::vector<Block> blocks) : s_(std::make_unique<State>()) {
    State& S = *s_;
    S.blocks = std::move(blocks);
    S.hits.resize(S.blocks.size());
    S.fresh.resize(S.blocks.size());
    if (S.blocks.empty()) return;
    S.first_day = std::min_element(S.blocks.begin(), S.blocks.end(), [](const Block& a, const Block& b) {
                      return a.day < b.day;
                  })->day;
    Store& st = store();
    std::lock_guard<std::mutex> g(st.lock);
    S.keeping = st.keeping();
    if (!S.keeping) return;
    // what this date does not read goes before its blocks are read (its tables are made by then)
    std::unordered_set<std::string_view> read_now;
    for (const Block& b : S.blocks)
        if (!b.key.empty()) read_now.insert(b.key);
    for (auto it = st.blocks.begin(); it != st.blocks.end();)
        it = read_now.count(it->first) ? std::next(it) : st.drop(it, S.spare);
    for (std::size_t k = 0; k < S.blocks.size(); ++k) {
        const Block& b = S.blocks[k];
        if (b.key.empty()) continue;
        auto it = st.blocks.find(b.key);
        if (it == st.blocks.end()) continue;
        if (it->second->files == b.files && it->second->count == b.values) S.hits[k] = it->second;
        else st.drop(it, S.spare);  // a file changed since: read again
    }
}

DayBlocks::~DayBlocks() = default;

bool DayBlocks::any() const {
    return std::any_of(s_->hits.begin(), s_->hits.end(), [](const auto& h) { return h != nullptr; });
}

bool DayBlocks::fill(std::size_t k, double* const* dest, std::size_t rows, BlockRead& out) const {
    const KeptBlock* b = k < s_->hits.size() ? s_->hits[k].get() : nullptr;
    if (!b || rows == 0) return false;
    const std::uint8_t* p = b->values.data();
    for (std::size_t c = 0; c * rows < b->count; ++c) p = packed::unpack(p, rows, dest[c]);
    out = b->read;
    return true;
}

void DayBlocks::first_day_done() {
    State& S = *s_;
    if (!S.keeping) return;
    Store& st = store();
    std::lock_guard<std::mutex> g(st.lock);
    for (std::size_t k = 0; k < S.blocks.size(); ++k) {
        if (!S.hits[k] || S.blocks[k].day != S.first_day) continue;
        auto it = st.blocks.find(S.blocks[k].key);
        std::shared_ptr<KeptBlock> hit = std::move(S.hits[k]);
        if (it != st.blocks.end() && it->second == hit) {
            hit.reset();
            st.drop(it, S.spare);
        }
    }
}

void DayBlocks::keep(std::size_t k, const std::vector<std::string>& paths, const double* const* dest,
                     std::size_t rows, const BlockRead& read) {
    State& S = *s_;
    if (!S.keeping || k >= S.blocks.size()) return;
    const Block& b = S.blocks[k];
    if (b.key.empty() || b.values == 0 || rows == 0 || b.day <= S.first_day || S.hits[k]) return;
    // a file the memory of the moment could not read is no outcome of the file: read again when there is room
    for (const SourceIssue& issue : read.issues)
        if (issue.error.kind == "MemoryError") return;
    // only what was read from the files the block is keyed by: one that
    // changed while it was read may have given either version
    try {
        std::vector<FileIdentity> after;
        if (!file_identities(paths, after) || after != b.files) return;
        S.fresh[k] = copy_of(S, b, dest, rows, read);
    } catch (const std::bad_alloc&) {
        // no memory to keep it: the next date reads its files again
    }
}

std::unique_ptr<KeptBlock> DayBlocks::copy_of(State& S, const Block& b, const double* const* dest,
                                             std::size_t rows, const BlockRead& read) {
    auto kb = std::make_unique<KeptBlock>();
    {
        // the memory of a block that went (most pages already there), else new memory
        std::lock_guard<std::mutex> g(S.spare_lock);
        if (!S.spare.empty()) {
            kb->values = std::move(S.spare.back());
            S.spare.pop_back();
        }
    }
    // each column packed in this thread's room for one, then after those before it
    thread_local std::vector<std::uint8_t> room;
    room.resize(packed::bound(rows));
    const std::size_t columns = b.values / rows;
    std::size_t used = 0;
    for (std::size_t c = 0; c < columns; ++c) {
        const std::size_t size = packed::pack(dest[c], rows, room.data());
        if (used + size > kb->values.bytes() &&
            !kb->values.reserve((used + size) / (c + 1) * columns + packed::bound(rows)))  // what all will take
            return nullptr;
        std::memcpy(kb->values.data() + used, room.data(), size);
        used += size;
    }
    kb->values.shrink(used);
    kb->files = b.files;
    kb->day = b.day;
    kb->count = b.values;
    kb->read = read;
    return kb;
}

void DayBlocks::commit() {
    State& S = *s_;
    if (!S.keeping) return;
    Store& st = store();
    std::lock_guard<std::mutex> g(st.lock);
    if (!st.keeping()) return;
    for (std::size_t k = 0; k < S.blocks.size(); ++k) {
        if (!S.fresh[k]) continue;
        std::shared_ptr<KeptBlock> b(std::move(S.fresh[k]));
        st.bytes += b->values.bytes();
        auto [it, added] = st.blocks.try_emplace(S.blocks[k].key, b);
        if (!added) {
            st.bytes -= std::min(st.bytes, it->second->values.bytes());
            it->second = std::move(b);
        }
    }
    S.spare.clear();
}

}  // namespace pv::data
