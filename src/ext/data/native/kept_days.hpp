// Day blocks kept from one date's reading for the next: a date reads its
// window of days (look-back and look-ahead days around it), so consecutive
// dates share all but one of them. A process that reads a run's dates one
// after another (a dataset worker, or the caller running a one-job run's
// tasks) keeps each (feed symbol, day) block as the reader left it (its values
// before rescaling, packed so that they come back bit for bit, and the outcome
// the data issue entries and warnings are made of), keyed by what the block was read from: the files' identities
// (path, size, modification and change times, inode, device) and the settings
// that shape it. A later window that holds the same block with the same files
// takes it instead of reading the files again; a file that changed, or any
// other setting, is a different key and is read anew. A block is dropped as
// soon as a later date's window no longer holds it.
//
// Python-free; thread-safe.
#pragma once

#include "data/native/reader.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pv::data {

// ---- when blocks are kept ---------------------------------------------------------

// Whether day blocks are kept now.
bool keeps_day_blocks();

// While one lives (a run whose tasks this process runs itself, or a worker's
// run of consecutive dates), day blocks are kept for the next date; the last
// one drops what is kept.
class KeepDaysForRun {
public:
    KeepDaysForRun();
    ~KeepDaysForRun();
    KeepDaysForRun(const KeepDaysForRun&) = delete;
    KeepDaysForRun& operator=(const KeepDaysForRun&) = delete;

private:
    std::uint64_t generation_;  // a forked child keeps nothing for its parent's run
};

// Everything kept goes now (memory needed for a window). Keeping goes on
// while a KeepDaysForRun lives.
void drop_kept_days();

// What is kept now: the blocks and the bytes of their packed values.
struct KeptDays {
    std::size_t blocks = 0, bytes = 0;
};
KeptDays kept_days();

// ---- one date's use of them ----------------------------------------------------------

// What says a path is the file read before: its stat identity, or that it is
// missing.
struct FileIdentity {
    bool exists = false;
    std::uint64_t dev = 0, ino = 0, size = 0, mode = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    bool operator==(const FileIdentity&) const = default;
};

// The identities of a block's files; false when one is neither a regular file
// nor missing (what such a path reads as is not kept).
bool file_identities(const std::vector<std::string>& paths, std::vector<FileIdentity>& out);

// The key of one block: everything the reader's outcome depends on besides
// the files' contents.
std::string block_key(const std::vector<std::string>& paths, bool combined, const std::string& index_name,
                      const BlockSpec& spec, const DayGrid& grid);

// A block as the reader left it: per expected column, the day's rows (packed).
struct KeptBlock;

// One date's reading of its blocks: made with every block's key, the
// identities of its files (an empty key: not kept) and its day, the first stamp
// of its grid (and its values: expected columns x grid rows). It drops every kept block this date does not read (nor a later
// one, the dates of a run going forward) and finds the kept ones it reads.
class DayBlocks {
public:
    struct Block {
        std::string key;  // empty: not kept
        std::vector<FileIdentity> files;
        std::int64_t day = 0;
        std::size_t values = 0;  // expected columns x grid rows
    };
    explicit DayBlocks(std::vector<Block> blocks);
    ~DayBlocks();
    DayBlocks(const DayBlocks&) = delete;
    DayBlocks& operator=(const DayBlocks&) = delete;

    // Whether any block of the date was kept.
    bool any() const;

    // Whether block k was kept; if so, writes its values into dest (one
    // pointer per expected column, grid rows each) and its outcome into out.
    bool fill(std::size_t k, double* const* dest, std::size_t rows, BlockRead& out) const;

    // The kept blocks of the window's first day have served their last date:
    // they go (their memory serves the blocks read next).
    void first_day_done();

    // Block k was read into dest: kept for the next date when a later window
    // holds its day and its files are still those it was keyed by. Called
    // from the reading threads.
    void keep(std::size_t k, const std::vector<std::string>& paths, const double* const* dest, std::size_t rows,
              const BlockRead& read);

    // The blocks read are kept from here on (blocks of a reading that stopped
    // are not).
    void commit();

private:
    struct State;
    static std::unique_ptr<KeptBlock> copy_of(State& S, const Block& b, const double* const* dest, std::size_t rows,
                                              const BlockRead& read);
    std::unique_ptr<State> s_;
};

}  // namespace pv::data
