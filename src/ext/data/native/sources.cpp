// The source decision of one date (sources.hpp). Python-free.
#include "data/native/sources.hpp"

#include <algorithm>

namespace pv::data {

// In combined mode the entry is final at once, so it goes to issues_ in the order met. Fallback
// mode cannot know yet whether a later source will replace it, so the failure waits in tried_
// until finish() decides.
void SourceDecision::failed(std::size_t i, FileError e) {
    if (combined_)
        issues_.push_back({i, std::move(e), true});
    else
        tried_.push_back({i, true, std::move(e), {}, 0});
}

SourceDecision::Role SourceDecision::read(std::size_t i, std::vector<FileError>& notes, std::size_t loss_notes,
                                          bool lost, const std::vector<std::int64_t>* stamps, std::size_t bars) {
    // The marks of every table with stamps add up in seen_, that of a file that gave way included;
    // elsewhere() compares them with the day.
    if (stamps) {
        if (seen_.empty()) seen_.assign(grid_.rows, 0);
        // a settled table's stamps lie on the grid; one that does not marks nothing
        for (std::int64_t v : *stamps) {
            // The step is tested first, so the remainder never divides by zero. With first_ts 100
            // and step 10, stamp 130 marks row 3 and 135 marks none.
            const bool on_grid = grid_.step > 0 && v >= grid_.first_ts && v <= grid_.last_ts() &&
                                 (v - grid_.first_ts) % grid_.step == 0;
            if (!on_grid) continue;
            seen_[static_cast<std::size_t>((v - grid_.first_ts) / grid_.step)] = 1;
        }
    }
    if (combined_) {
        for (FileError& n : notes) issues_.push_back({i, std::move(n), false});
        notes.clear();
        if (base_) return Role::Fill;
        base_ = true;
        day_ = i;
        return Role::Base;
    }
    tried_.push_back({i, false, {}, std::move(notes), loss_notes});
    // Moving the notes leaves the caller's vector in an unspecified state; clearing it makes it
    // empty again for the next source.
    notes.clear();
    if (!lost) {
        settled_ = true;
        day_ = i;
        return Role::Day;
    }
    // Equal counts give way, which keeps the earlier source: against 500 held bars, a file of 500
    // is let go and one of 501 takes over.
    if (held_ && bars <= held_bars_) return Role::GaveWay;
    held_ = true;
    held_bars_ = bars;
    day_ = i;
    return Role::Held;
}

SourceDecision::Outcome SourceDecision::finish(std::size_t sources) {
    Outcome out;
    if (combined_) {
        out.has_table = base_;
        out.used_source = day_;
        out.issues = std::move(issues_);
        return out;
    }
    out.has_table = settled_ || held_;
    out.used_source = out.has_table ? day_ : 0;
    // With three sources, a day settled at source 0 leaves two unopened; one settled at source 2
    // leaves none.
    out.unopened = settled_ && day_ + 1 < sources;
    const bool alternative = out.has_table && out.used_source > 0;
    for (Tried& t : tried_) {
        // before an alternative source's day: replaced by its one entry, but for
        // the notes of what a file that gave way lost
        const bool replaced = alternative && t.source < out.used_source;
        if (t.failed) {
            out.issues.push_back({t.source, std::move(t.error), true, replaced});
            continue;
        }
        // Only the day's own source keeps all its notes. Another source with five notes and
        // loss_notes 2 gives its first two.
        const std::size_t n = t.source != out.used_source ? std::min(t.loss_notes, t.notes.size()) : t.notes.size();
        for (std::size_t k = 0; k < n; ++k) out.issues.push_back({t.source, std::move(t.notes[k]), false});
    }
    return out;
}

std::vector<char> SourceDecision::elsewhere(const std::vector<char>& present) const {
    std::vector<char> out;
    if (seen_.empty() || present.size() != seen_.size()) return out;
    for (std::size_t q = 0; q < seen_.size(); ++q)
        if (seen_[q] && !present[q]) {
            if (out.empty()) out.assign(seen_.size(), 0);
            out[q] = 1;
        }
    return out;
}

}  // namespace pv::data
