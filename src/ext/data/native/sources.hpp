// The source decision of one date, written once and followed by both readings
// of a date's sources (read_day, a table per file; read_block, each file
// straight into the day's columns): which file is the day in fallback mode,
// which bars later sources fill in combined mode, and the date's entries.
//
// Fallback mode: the sources are tried in order and the first whole readable
// file is the day; no later source is opened. A file known to have lost bars
// (DayTable::lost_bars: its end cut, a frame damaged, a malformed line, a break
// between its sessions) gives way to a later whole file; where no source has
// one, the file of the most bars on the grid is the day (the earlier source on
// a tie). A day taken from source i > 0 writes the alternative-data entry in
// place of the entries of the sources before it, but for the notes of what a
// file that gave way lost (kept beside it); the failures and loss notes of the
// sources after it (tried only when no file is whole) stay.
//
// Combined mode: every source is opened; the first readable file is the base,
// and each later one fills the base's missing cells at its rows and the bars
// the base is known to have lost (fills_lost_bar); every entry stays.
//
// Python-free.
#pragma once

#include "data/native/reader.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pv::data {

// Combined mode: a later source's bar of `stamp` that the base has no row for
// is added to the day (its cells filled from that source) where the base is
// known to have lost it.
inline bool fills_lost_bar(const DayTable& base, std::int64_t stamp) { return base.lost_at(stamp); }

class SourceDecision {
public:
    // What becomes of the table of a source read.
    enum class Role {
        Day,      // fallback: the day; later sources are not opened
        Held,     // fallback: lost bars, the most of those read so far: kept while later sources are tried
        GaveWay,  // fallback: lost bars, no more than the file held: let go
        Base,     // combined: the first readable file, which later ones fill
        Fill,     // combined: fills the base
    };

    SourceDecision(bool combined, const DayGrid& grid) : combined_(combined), grid_(grid) {}

    // Source i could not be read or used (in combined mode, also: its fill failed).
    void failed(std::size_t i, FileError e);
    // Source i was read: its notes (the first `loss_notes` of them say what its
    // text lost), whether it is known to have lost bars, and its table's stamps
    // on the grid (null for a whole file read straight into the day).
    Role read(std::size_t i, std::vector<FileError>& notes, std::size_t loss_notes, bool lost,
              const std::vector<std::int64_t>* stamps, std::size_t bars);
    // Fallback mode: the day is found, no later source is opened.
    bool settled() const { return settled_; }
    // After the sources: the held file is the day (fallback mode, no whole file).
    bool held_is_day() const { return !combined_ && !settled_ && held_; }

    struct Outcome {
        bool has_table = false;
        std::size_t used_source = 0;  // the day (fallback) or the base (combined)
        bool unopened = false;        // later sources of the date were never opened
        std::vector<SourceIssue> issues;
    };
    // The decision once the sources are tried, of `sources` in all.
    Outcome finish(std::size_t sources);

    // Per grid row: a table read holds the bar while the day (`present` per
    // grid row) lacks it. Empty: no such bar.
    std::vector<char> elsewhere(const std::vector<char>& present) const;

private:
    struct Tried {
        std::size_t source = 0;
        bool failed = false;
        FileError error;
        std::vector<FileError> notes;
        std::size_t loss_notes = 0;
    };
    bool combined_;
    DayGrid grid_;
    std::vector<Tried> tried_;         // fallback mode, in source order
    std::vector<SourceIssue> issues_;  // combined mode, as met
    bool settled_ = false, held_ = false, base_ = false;
    std::size_t day_ = 0, held_bars_ = 0;
    std::vector<char> seen_;  // per grid row: a table read has the bar
};

}  // namespace pv::data
