// Cell-by-cell steps of the label stage: minima, quotients, the packing of
// present numbers, distinct values and weighted sums.

#include "label/native/paths.hpp"
#include "label/native/loops.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace pv::label {

using namespace loops;

// Each cell is read before it is written and depends on no other, so out may be a itself;
// earlier() relies on that when it reuses its first table.
void minimum(const int64_t* a, const int64_t* b, int64_t count, int64_t* out) {
    by_cells(count, [&](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; ++i) out[i] = a[i] <= b[i] ? a[i] : b[i];
    });
}

// Input columns lie ld apart and output columns n apart, so a padded or sliced table comes out
// dense.
void negated_quotient(const double* x, int64_t ld, int64_t n, int64_t k, double d, double* out) {
    by_columns(n, k, [&](int64_t c0, int64_t c1) {
        for (int64_t c = c0; c < c1; ++c)
            for (int64_t i = 0; i < n; ++i) out[c * n + i] = -x[c * ld + i] / d;
    });
}

// Counts the numbers of each chunk in parallel, then turns the counts into the place where each
// chunk starts in the packed array. Only the pointer to x is kept, so the array must stay alive
// and unchanged until pack() has run.
NumberPacking::NumberPacking(const double* x, int64_t count)
    : x_(x), count_(count), chunks_(static_cast<int>(pv::threads_for(static_cast<std::size_t>(count)))),
      offsets_(static_cast<size_t>(chunks_) + 1, 0) {
    pv::for_column_ranges(chunks_, chunks_, [&](int64_t t0, int64_t t1) {
        for (int64_t t = t0; t < t1; ++t) {
            int64_t m = 0;
            for (int64_t i = chunk_begin(t); i < chunk_begin(t + 1); ++i) m += !std::isnan(x[i]);
            // The count goes one slot to the right of its chunk, so that the running sum below
            // leaves offsets_[0] at 0 and each start in its own slot.
            offsets_[t + 1] = m;
        }
    });
    // Counts of 3, 0 and 2 become the offsets 0, 3, 3, 5; the last one is the total of numbers.
    for (int t = 0; t < chunks_; ++t) offsets_[t + 1] += offsets_[t];
}

// Chunks write to ranges that do not overlap, and the numbers keep their cell order however many
// threads run.
void NumberPacking::pack(double* packed) const {
    pv::for_column_ranges(chunks_, chunks_, [&](int64_t t0, int64_t t1) {
        for (int64_t t = t0; t < t1; ++t) {
            double* o = packed + offsets_[t];
            for (int64_t i = chunk_begin(t); i < chunk_begin(t + 1); ++i)
                if (!std::isnan(x_[i])) *o++ = x_[i];
        }
    });
}

// The inverse of pack(): x must be NaN at the same cells as the array that was counted, since p
// advances once for each number found there. NaN cells are left as they are.
void NumberPacking::unpack(const double* packed, double* x) const {
    pv::for_column_ranges(chunks_, chunks_, [&](int64_t t0, int64_t t1) {
        for (int64_t t = t0; t < t1; ++t) {
            const double* p = packed + offsets_[t];
            for (int64_t i = chunk_begin(t); i < chunk_begin(t + 1); ++i)
                if (!std::isnan(x[i])) x[i] = *p++;
        }
    });
}

namespace {

// Numbers are told apart by their bits, so 0.0 and -0.0 are two keys with a result each.
uint64_t bits_of(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

}  // namespace

// A growing open-addressing map from bit patterns to their order of arrival.
struct DistinctNumbers::Chunk {
    int64_t begin = 0, end = 0;
    std::vector<uint64_t> keys = std::vector<uint64_t>(1024);
    std::vector<int64_t> places = std::vector<int64_t>(1024, -1);  // -1: an empty slot
    std::vector<uint64_t> order;
    int shift = 54;  // 64 - log2(capacity)

    // The top bits of the product are kept because round numbers end in many zero bits, which
    // would leave the low bits of the product zero as well. The table size must stay a power of
    // two that matches shift: 64 - 54 = 10 bits for 1024 slots.
    size_t slot_of(uint64_t key) const { return (key * 0x9E3779B97F4A7C15ULL) >> shift; }
    size_t mask() const { return keys.size() - 1; }
    // Returns the key's place in order, adding it when new. Emptiness is judged by places and not
    // by keys, as an unused slot holds key 0, which is also the pattern of 0.0.
    int64_t insert(uint64_t key) {
        size_t slot = slot_of(key);
        while (places[slot] >= 0) {
            if (keys[slot] == key) return places[slot];
            slot = (slot + 1) & mask();
        }
        const int64_t place = static_cast<int64_t>(order.size());
        keys[slot] = key;
        places[slot] = place;
        order.push_back(key);
        // At most half the slots are ever filled, so a probe meets an empty one: the 513th number
        // doubles 1024 slots to 2048. The place returned stays valid, because growing moves slots
        // but not order.
        if (order.size() * 2 > keys.size()) grow();
        return place;
    }
    int64_t find(uint64_t key) const {
        // every number of the chunk is present, so the probe ends on it
        size_t slot = slot_of(key);
        while (places[slot] < 0 || keys[slot] != key) slot = (slot + 1) & mask();
        return places[slot];
    }
    // Rebuilds the slots from order; its keys are distinct, so only an empty slot has to be looked
    // for.
    void grow() {
        const size_t cap = keys.size() * 2;
        keys.assign(cap, 0);
        places.assign(cap, -1);
        --shift;
        for (size_t p = 0; p < order.size(); ++p) {
            size_t slot = slot_of(order[p]);
            while (places[slot] >= 0) slot = (slot + 1) & mask();
            keys[slot] = order[p];
            places[slot] = static_cast<int64_t>(p);
        }
    }
};

// Defaulted here because the members need the full definition of Chunk.
DistinctNumbers::DistinctNumbers() = default;
DistinctNumbers::~DistinctNumbers() = default;

// Each chunk collects its distinct numbers on its own, without locks, so a number seen in two
// chunks is stored twice. False means that some chunk had too many distinct numbers, and nothing
// is kept.
bool DistinctNumbers::build(const double* x, int64_t count) {
    count_ = count;
    const int chunks = static_cast<int>(pv::threads_for(static_cast<std::size_t>(count)));
    chunks_.assign(static_cast<size_t>(chunks), Chunk{});
    std::atomic<bool> too_many{false};
    pv::for_column_ranges(chunks, chunks, [&](int64_t t0, int64_t t1) {
        for (int64_t t = t0; t < t1 && !too_many; ++t) {
            Chunk& chunk = chunks_[t];
            chunk.begin = count * t / chunks;
            chunk.end = count * (t + 1) / chunks;
            // A chunk of 1000 cells may hold 1000 / 4 + 16 = 266 distinct numbers; the 267th gives
            // up.
            const size_t limit = static_cast<size_t>(chunk.end - chunk.begin) / 4 + 16;
            for (int64_t i = chunk.begin; i < chunk.end; ++i) {
                if (std::isnan(x[i])) continue;
                chunk.insert(bits_of(x[i]));
                if (chunk.order.size() > limit) {
                    too_many = true;
                    return;
                }
            }
        }
    });
    if (too_many) chunks_.clear();
    return !too_many;
}

int64_t DistinctNumbers::size() const {
    int64_t total = 0;
    for (const Chunk& chunk : chunks_) total += static_cast<int64_t>(chunk.order.size());
    return total;
}

// Writes size() numbers, chunk after chunk in order of arrival; map() expects its results in this
// same order.
void DistinctNumbers::values(double* out) const {
    for (const Chunk& chunk : chunks_) {
        // an empty chunk has no buffer to copy from (and out may have none either)
        if (chunk.order.empty()) continue;
        std::memcpy(out, chunk.order.data(), chunk.order.size() * sizeof(double));
        out += chunk.order.size();
    }
}

// x must hold the numbers build() saw, since find() has to meet each one in its chunk. NaN cells
// pass through unchanged.
void DistinctNumbers::map(const double* x, const double* results, double* out) const {
    std::vector<int64_t> offsets(chunks_.size() + 1, 0);
    for (size_t t = 0; t < chunks_.size(); ++t)
        offsets[t + 1] = offsets[t] + static_cast<int64_t>(chunks_[t].order.size());
    const int chunks = static_cast<int>(chunks_.size());
    pv::for_column_ranges(chunks, chunks, [&](int64_t t0, int64_t t1) {
        for (int64_t t = t0; t < t1; ++t) {
            const Chunk& chunk = chunks_[t];
            const double* r = results + offsets[t];
            for (int64_t i = chunk.begin; i < chunk.end; ++i)
                out[i] = std::isnan(x[i]) ? x[i] : r[chunk.find(bits_of(x[i]))];
        }
    });
}

// The first call overwrites num and den, so they may start uninitialised; later calls add to them.
void accumulate_weighted(const double* r, const double* w, int64_t count, bool first, double* num, double* den) {
    by_cells(count, [&](int64_t lo, int64_t hi) {
        if (first) {
            // 0 + x rather than x: a sum that starts at 0 turns -0 into +0
            for (int64_t i = lo; i < hi; ++i) {
                num[i] = 0.0 + r[i] * w[i];
                den[i] = 0.0 + w[i];
            }
        } else {
            for (int64_t i = lo; i < hi; ++i) {
                num[i] = num[i] + r[i] * w[i];
                den[i] = den[i] + w[i];
            }
        }
    });
}

void quotient(const double* a, const double* b, int64_t count, double* out) {
    by_cells(count, [&](int64_t lo, int64_t hi) {
        for (int64_t i = lo; i < hi; ++i) out[i] = a[i] / b[i];
    });
}


}  // namespace pv::label
