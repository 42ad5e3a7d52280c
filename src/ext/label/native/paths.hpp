// Native loops of the label stage.
//
// Python-free: everything here runs with the interpreter lock released. Tables
// arrive as dense column-major (rows x symbols) buffers: column c of an n-row
// table starts at element c * n. Inputs are never written; every output buffer
// is allocated (and sized) by the caller. Timestamps are int64 nanoseconds,
// flags are one byte per cell (0 or 1, the layout of a NumPy bool array).
#pragma once

#include "native/view.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pv::label {

// ---------------------------------------------------------------- prepared paths

// Bar layout of the rows: t = ts / 1e9 / interval (in double); a row closes a
// merged bar when int(t mod m) == 0; its bar number is int((t - 1) / m).
void bar_layout(const int64_t* ts, int64_t n, double interval, int64_t merge_step,
                uint8_t* boundary, int64_t* interval_num);

// Price filled forward inside each run of equal bar numbers (never across a
// bar start); is_valid marks the filled cells.
void bar_filled_price(const double* price, int64_t n, int64_t k, const int64_t* interval_num, uint8_t* is_valid,
                      double* filled);

// Missing cells filled forward down each column, then the leading ones
// backward from the first value (an all-missing column stays missing).
void fill_forward_backward(double* x, int64_t n, int64_t k);

// Seconds since the first row, repeated for every column.
void elapsed_seconds(const int64_t* ts, int64_t n, int64_t k, double* out);

// out = factor * x, cell by cell.
void scaled(const double* x, int64_t n, int64_t k, double factor, double* out);

// out = factor * x carried forward down each column, 0 before its first value.
void scaled_carried(const double* x, int64_t n, int64_t k, double factor, double* out);

// Cumulative bar moves (10000 |d log price| between closing rows), spread over
// the rows of each bar linearly on row position; invalid rows hold the last
// valid row's value, leading rows 0.
void linear_horizon(const double* log_price, const uint8_t* is_valid, const uint8_t* boundary,
                    int64_t n, int64_t k, double* out);

// Cumulative bar moves spread over the rows of each bar in proportion to the
// rows' own moves (their share of the bar's compensated sum).
void weighted_horizon(const double* log_price, const uint8_t* boundary, const int64_t* interval_num,
                      int64_t n, int64_t k, double* out);

// Runs of consecutive closing rows whose is_valid is 0, as (first, last) row
// positions of one column.
void missing_runs(const uint8_t* is_valid_col, const uint8_t* boundary, int64_t n,
                  std::vector<std::pair<int64_t, int64_t>>& runs);

// The rows of each calendar day of a table's stamps: day d holds the rows
// starts[d] to starts[d + 1] - 1, and the last entry is n. A row is stamped at
// its interval's end, so the row stamped at midnight closes the day before.
std::vector<int64_t> day_starts(const int64_t* ts, int64_t n);

// Cumulative funding: sum of log(1 + rate) over the cells whose funding time
// is exactly 0, held between instants, 0 before the first.
void funding_path(const double* rate, const double* funding_time, int64_t n, int64_t k, double* out);

// ---------------------------------------------------------------- row lookup

// Finds the row of a timestamp in a strictly increasing index; a regular grid
// is answered by arithmetic, anything else by binary search.
class RowLocator {
public:
    RowLocator(const int64_t* ts, int64_t n);
    // row position, or -1 (inline: it is called once per cell in the lookups)
    int64_t find(int64_t stamp) const {
        if (n_ == 0) return -1;
        if (step_ > 0) {
            if (stamp < ts_[0] || stamp > ts_[n_ - 1]) return -1;
            const int64_t off = stamp - ts_[0];
            int64_t pos = static_cast<int64_t>(static_cast<double>(off) * inv_step_);
            // the double estimate is within one row of the exact quotient
            if (pos * step_ > off)
                --pos;
            else if ((pos + 1) * step_ <= off)
                ++pos;
            return pos * step_ == off ? pos : -1;
        }
        return search(stamp);
    }
    int64_t rows() const { return n_; }
    int64_t stamp(int64_t pos) const { return ts_[pos]; }

private:
    int64_t search(int64_t stamp) const;  // binary search of an irregular index
    const int64_t* ts_;
    int64_t n_;
    int64_t step_ = 0;  // > 0 for a regular grid
    double inv_step_ = 0.0;
};

// Row positions of count stamps; returns the index of the first stamp that is
// no row (positions are filled up to it), or -1 when all are rows.
int64_t locate(const RowLocator& rows, const int64_t* stamps, int64_t count, int64_t* pos);

// ---------------------------------------------------------------- target times

enum class Direction { Forward, Backward, Nearest };

// As-of match of hc + h against the first row of every distinct hc value, per
// column. Unmatched rows take the previous row's target, leading ones the last
// stamp. Returns 0, or 1 (missing key on the left), 2 (left keys unsorted),
// 3 (missing key on the right), 4 (right keys unsorted) for the first column
// that fails; *bad_col receives that column.
int asof_targets(const double* hc, const int64_t* ts, int64_t n, int64_t k, double h, Direction dir,
                 int64_t* out, int64_t* bad_col);

// flag[i] = 1 when col[i] occurs at no earlier row (all NaN count as one value).
void distinct_rows(const double* col, int64_t n, uint8_t* flag);

// "nearest" horizon-limit move: a cell whose horizon is out of the limits moves
// to the next (lean >= 0) or previous (lean < 0) distinct-horizon row of its
// column. A target that has no such neighbour, or is no distinct-horizon row,
// keeps its time. tpos holds the located target positions.
void limit_horizon(const double* hc, const int64_t* ts, const int64_t* target, const int64_t* tpos,
                   int64_t n, int64_t k, double min_h, double max_h, bool lean_forward, int64_t* out);

// Missing-value pull-back of one column, in place: rows before a run's start
// whose target lies after the run's end take the current valid time at the
// start. starts/ends are stamps, start_pos the row of each start.
void missing_value_adjust(const double* hc_col, const int64_t* ts, int64_t n, const int64_t* starts,
                          const int64_t* ends, const int64_t* start_pos, int64_t nseg,
                          int64_t* target_col);

enum class Dedup { None, First, Last };

// Validity and insufficiency of each cell (see calculate_is_valid).
//
// With `days` (the day_starts of ts), a target must also lie where its
// column's price was recorded: on a row with a price (prep_valid), or in a
// gap between two prices that holds no whole day without a price. A target
// after the column's last price, or in a gap across such a day, yields no
// label, and its row is an issue as when the rows ended at the last price
// before that gap: when the row lies at or before that price (and in the day).
void validity(const double* hc, const uint8_t* prep_valid, const int64_t* ts, const int64_t* target,
              const int64_t* tpos, int64_t n, int64_t k, double min_h, double max_h, double h,
              int64_t end_time, Dedup dedup, const std::vector<int64_t>* days, uint8_t* valid, uint8_t* issue);

// The same, locating each cell's target row itself; returns -1, or the first
// cell (in column-major order) whose target is no row.
int64_t located_validity(const RowLocator& rows, const double* hc, const uint8_t* prep_valid, const int64_t* ts,
                         const int64_t* target, int64_t n, int64_t k, double min_h, double max_h, double h,
                         int64_t end_time, Dedup dedup, const std::vector<int64_t>* days, uint8_t* valid,
                         uint8_t* issue);

// q-quantile of the values by the rule "lower" (higher=false) or "higher", the
// position computed as pandas does ((q * 100) / 100 * (count - 1)). NaN when
// empty. Reorders the values.
double select_quantile(std::vector<double>& values, double q, bool higher);

// Seconds from a row's stamp to its target; NaN for a target that is no time
// (the int64 minimum: NaN or NaT read as int64), else the wrapped difference
// the table library computes.
double duration_seconds(int64_t target, int64_t stamp);

// Duration-limit clip: the duration of each cell limited to its column's
// [lower, upper] (a NaN limit bounds nothing, upper wins a crossing), the
// target rebuilt as stamp + duration * 1e9 and capped at the last stamp. A
// target that is no time stays one (the int64 minimum).
void clip_durations(const int64_t* ts, const int64_t* target, int64_t n, int64_t k, const double* lower,
                    const double* upper, int64_t* out);

// Duration-limit drop: valid and lower <= duration <= upper (false for a
// target that is no time).
void drop_durations(const int64_t* ts, const int64_t* target, const uint8_t* valid, int64_t n,
                    int64_t k, const double* lower, const double* upper, uint8_t* out);

// Sliding extreme of sign * log price from each row to the furthest target
// position seen so far (earliest on ties). Returns -1, or the first row whose
// target position lies beyond the arrays.
int64_t extreme_time(const int64_t* ts, const int64_t* target, const double* log_p, int64_t n,
                     double interval, int sign, int64_t* out);

enum class Choice { First, Last, Dominant, Endpoint };

// Final target of the extreme methods, cell by cell.
void choose_extreme(const double* log_p, const int64_t* high, const int64_t* low, const int64_t* endpoint,
                    const int64_t* hpos, const int64_t* lpos, const int64_t* epos, int64_t n, int64_t k,
                    double min_ret, Choice choice, int64_t* out);

// ---------------------------------------------------------------- barrier touches

// The earlier of the first upward and the first downward move by at least
// `threshold` from every row: cell by cell the minimum of the engine's first
// hitting times with sign 1 and sign -1 (a hit at row j holds tvalues[j], a row
// never hit holds `fill`), both found in one pass per column. A column of finite
// values is searched through the strict running records of its suffixes (a
// move's first crossing is always such a record); any other column goes
// through the engine's heap search itself, whose NaN and infinity rules it then
// keeps. out is a dense column-major (rows x cols) int64 buffer.
void first_touch(pv::VectorView<int64_t> tvalues, int64_t fill, pv::TableView<double> log_p, double threshold,
                 int64_t* out);

// ---------------------------------------------------------------- returns

// out = x[target row] - x[row].
void gather_diff(const double* x, const int64_t* tpos, int64_t n, int64_t k, double* out);

// The row of every cell's target (tpos) and the signed seconds to it (NaN
// where invalid) in one pass; returns -1, or the first cell (in column-major
// order) whose target is no row.
int64_t locate_durations(const RowLocator& rows, const int64_t* ts, const int64_t* target, const uint8_t* valid,
                         int64_t n, int64_t k, int64_t* tpos, double* duration);

// The masked differences of the funding path (signed) and of the horizon path
// (absolute) over each cell's horizon, and the raw return masked, in one pass;
// ret_out may be ret.
void masked_returns(const int64_t* tpos, const uint8_t* valid, const double* funding, const double* horizon,
                    const double* ret, int64_t n, int64_t k, double* funding_out, double* horizon_out,
                    double* ret_out);

// All of a sub-horizon's raw returns in one pass over the cells, for the
// identity compressor: each cell's target row is located, and where the cell
// is valid ret = log_price, funding_out = funding (both target minus row),
// horizon_out = |horizon at the target - horizon at the row| and duration =
// the signed seconds to the target; NaN in all four elsewhere. Returns -1, or
// the first cell (in column-major order) whose target is no row.
int64_t raw_returns(const RowLocator& rows, const int64_t* ts, const int64_t* target, const uint8_t* valid,
                    const double* log_price, const double* funding, const double* horizon, int64_t n, int64_t k,
                    double* ret_out, double* funding_out, double* horizon_out, double* duration);

struct Adjustments {
    bool horizon = false;
    bool funding = false;
    bool neutral = false;
    bool discrete = false;
};

// Label value of one sub-horizon from its raw return (see adjust_raw_return).
// The inputs are read column by column, column c of each starting at c * its
// own ld (a row slice of a longer table is read in place); out is dense.
void adjust_return(const double* raw, int64_t raw_ld, const double* funding, int64_t funding_ld,
                   const double* horizon, int64_t horizon_ld, int64_t n, int64_t k, double sub_horizon,
                   Adjustments adj, double* out);

// ---------------------------------------------------------------- cell by cell

// out = min(a, b).
void minimum(const int64_t* a, const int64_t* b, int64_t count, int64_t* out);

// out = -x / d, the negation first (as NumPy's negative, then divide); column c
// of x starts at c * ld, out is dense.
void negated_quotient(const double* x, int64_t ld, int64_t n, int64_t k, double d, double* out);

// The cells of x that are numbers (not NaN), packed in order into a dense
// buffer and later written back into their cells: a transcendental function
// of NumPy's is then applied to the numbers only (its NaN path is slow and
// returns the NaN it is given, so NaN cells keep theirs as they are).
class NumberPacking {
public:
    NumberPacking(const double* x, int64_t count);
    int64_t size() const { return offsets_.back(); }
    void pack(double* packed) const;
    void unpack(const double* packed, double* x) const;

private:
    int64_t chunk_begin(int64_t t) const { return count_ * t / chunks_; }
    const double* x_;
    int64_t count_;
    int chunks_;
    std::vector<int64_t> offsets_;  // chunks_ + 1 packed positions
};

// The distinct numbers (not NaN) of a buffer, told apart by their bits, and
// each cell's place among them: a function of NumPy's that works element by
// element is then applied once per distinct number rather than once per cell
// (durations on a time grid repeat a few thousand values over a whole table).
// Each thread's chunk of cells keeps its own set, so the values are those of
// every chunk one after another (a number can recur in several chunks).
class DistinctNumbers {
public:
    DistinctNumbers();
    ~DistinctNumbers();
    // false (and nothing usable) when a chunk holds more than a quarter of
    // its cells' count of distinct numbers
    bool build(const double* x, int64_t count);
    int64_t size() const;
    void values(double* out) const;
    // out[i] = results[place of x[i]], or x[i] itself where it is NaN; out may be x
    void map(const double* x, const double* results, double* out) const;

private:
    struct Chunk;
    int64_t count_ = 0;
    std::vector<Chunk> chunks_;
};

// The running sums of a weighted mean: num = num + r * w and den = den + w,
// starting from 0 (first: num and den are not read).
void accumulate_weighted(const double* r, const double* w, int64_t count, bool first, double* num, double* den);

// out = a / b; out may be a.
void quotient(const double* a, const double* b, int64_t count, double* out);

}  // namespace pv::label
