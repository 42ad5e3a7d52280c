// The recipe of a feature family for one bound parameter set: a small graph
// over the family's inputs, evaluated three ways (tables, engine expressions,
// look-back values). This header holds the graph and its native table
// evaluation, column by column, so no full-size temporary is ever built.
//
// A recipe is a sequence of stages. A stage reads its inputs (in declaration
// order), computes, and stores its outputs; a later stage may read the values
// of an earlier one. A stage may open with a reference gate (the inputs after
// it are read from the reference market) and the last stage may be a failure
// (an error met while the recipe was built for a list item: the earlier items
// are stored, then the error is raised).
//
// Python-free.
#pragma once

#include "feature/native/grid.hpp"
#include "feature/native/merged.hpp"
#include "feature/native/rolling.hpp"
#include "feature/native/statistics.hpp"
#include "native/view.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace pv::feature::recipe {

enum class Op {
    Input,    // a table of the map: text = raw column (or key name), src below
    Ts,       // the row stamps (ns) as doubles
    Const,    // the number `value` on every row
    Rescale,  // a running bar sum divided by the elapsed bar fraction; group = rescale call
    Add, Sub, Mul, Div,
    Gt, Lt,   // 1 where the comparison holds, else 0 (NaN compares false)
    Log, Exp, Abs, Neg, Sqrt,
    ClipLow,  // a, raised to `value` where below it (NaN kept)
    Mask,     // NaN where a or b is NaN, else a
    Shift,    // a, shifted down by `rows` rows (NaN on the first rows)
    First,    // a's value on the first row, on every row
    Ffill,    // a with every NaN replaced by the last earlier value (NaN before the first)
    Round,    // a rounded to a whole number, halves to even
    WherePos, // a where b > 0, else NaN (a NaN b counts as not positive)
    FloorDiv, Mod,  // a // b and a % b as NumPy divides floats (floor; remainder with b's sign)
    Cos, Sin,
    Roll,     // a basic rolling statistic: stat, window; a = x, b = cx
    Locate,   // the row (as a number) where the window's extreme of a (b: its running value) was
              // reached: stat MaxTime or MinTime, window; NaN where the window has none
    Gather,   // the value of a at row c (inside a bar, interpolating: of b, its running value)
    Engulf,   // an engulfing sum over `rows` lags of `window.m` rows each (see Engulfing)
    Output,   // stores a under the feature `text` with key tail `tail`
};

// An engulfing sum: for each row t, over the lags i = 0 .. rows - 1 (u = t - i m),
// the engulfed bar's share a[u] / b[t], times the engulfing bar's direction
// (d[t] > c[t] rising, d[t] < c[t] falling), times its strict tests against
// the engulfed bar's e[u] and f[u], left to right, added from 0 lag by lag.
// c, d: the engulfing bar's open and close; e, f: the engulfed bar's open and
// close (Body) or high and low (Range). A row whose farthest lag lies before
// the first row is missing. Its memory is one column, whatever the lags.
enum class Engulfing {
    UpBody,     // rising: c < e, c < f, d > e, d > f
    DownBody,   // falling: c > e, c > f, d < e, d < f
    UpRange,    // rising: c < f (low), d > e (high)
    DownRange,  // falling: c > e (high), d < f (low)
};

// Where an input lives: em + "." + raw + "_" + N + "s" (merged), the same with
// "c" before raw (current), em + "." + name (non-interval), or a key of the map
// without an exchange-market (basic feature).
enum class Source { Merged, Current, NonInterval, Basic };

// Key tails: T = the family's scalars with the trade short name, R = with the
// reference short name, TR = with both; Short = the trade short name alone;
// ShortTR = both short names alone; None = no tail (fixed keys).
enum class Tail { T, R, TR, Short, ShortTR, None };


// A window of merged bars with its options; every roll node carries its own.
struct Window {
    int64_t m = 1;            // merge step of the bars
    int64_t r = 1;            // length in merged bars
    bool interpolate = true;  // rows inside the current bar follow its running value
    double q = 0.5;           // quantile level
    int grid = 0;             // index of the grid of merge step m (Recipe::merge_steps)
    // maxref/minref: ±inf in the located series can be the extreme, as the
    // rolling-statistics calculator locates them; otherwise they count as
    // missing, as in every other window.
    bool extremes_include_inf = false;
    int id = -1;              // index of the window's parameter objects (glue side)
};

struct Node {
    Op op;
    int a = -1, b = -1, c = -1, d = -1, e = -1, f = -1;
    std::string text;
    Source src = Source::Merged;
    Stat stat = Stat::Mean;   // Roll, Locate: the native statistic
    Window window;
    double value = 0.0;       // Const, ClipLow
    int value_id = -1;        // Const: index of its parameter object (glue side)
    int64_t rows = 0;         // Shift
    int rows_id = -1;         // Shift: index of its parameter object (glue side)
    Tail tail = Tail::T;
    bool integer = false;     // Output: stored as 64-bit integers (the value is whole)
    int group = -1;           // Rescale: the call it belongs to; Engulf: the sums declared together
    Engulfing engulfing = Engulfing::UpBody;  // Engulf: which sum
    int stage = 0;
    // A statistic head: the node is the value of `head` over (hx, hcx, hy, hcy)
    // with `window`; its table form is the graph below it, its expression form
    // one engine call. -1 operands are absent.
    bool is_head = false;
    RollStat head = RollStat::Mean;
    int hx = -1, hcx = -1, hy = -1, hcy = -1;
    bool internal = false;    // part of a statistic's table form only (no expression form)
};

// Every operand of a node (-1: absent).
inline std::array<int, 6> operands(const Node& n) { return {n.a, n.b, n.c, n.d, n.e, n.f}; }

struct Stage {
    bool gate = false;    // opens with the reference gate (reads the reference market)
    int market = 0;       // 0: trade (or only) market, 1: reference market
    bool failure = false; // raises the error met while building (glue side)
};

class Recipe {
public:
    std::vector<Node> nodes;
    std::vector<Stage> stages{Stage{}};
    std::vector<int64_t> merge_steps;  // distinct merge steps of the windows; [0] the family's
    int groups = 0;
    // Derived by finish(): nodes that a later stage reads (kept whole).
    std::vector<char> kept;

    int stage() const { return static_cast<int>(stages.size()) - 1; }
    int market() const { return stages.back().market; }
    int add(Node n);
    void finish();
    bool has_op(Op op) const;

    // ---- declaring values (ids of nodes; -1: absent)
    int op(Op o, int a, int b = -1);
    int constant(double v, int value_id = -1);
    // A window kernel's own value over x (running value cx): the calculator's
    // basic statistics (maxtime/mintime: the stamp of the extreme).
    int kernel(Stat s, int x, int cx, const Window& w);
    // A statistic over a window: x with its running value cx (and y, cy for
    // corr, the lr parts, and the series whose extreme locates maxref/minref),
    // formed as its row of the statistics table says. Returns the head node:
    // the statistic's value in both forms.
    int roll(RollStat stat, int x, int cx, int y, int cy, const Window& w);
    struct LrIds {
        int slope, intercept, r2;
    };
    LrIds lr(int x, int y, int cx, int cy, const Window& w);

private:
    int internal(Node n);
    int internal_op(Op o, int a, int b = -1);
    int windowed(Op o, Stat s, int a, int b, const Window& w);
    int basic(Stat s, int x, int cx, const Window& w);
    int locate(Stat s, int loc, int cloc, const Window& w);
    int head(int value, RollStat stat, int x, int cx, int y, int cy, const Window& w);
    struct Moments {
        int mx, my, cov, vx, vy;
    };
    Moments moments(int x, int y, int cx, int cy, const Window& w);
};

// ---- native table evaluation of one stage ----

struct StageInputs {
    // For every Input node of the stage: its table (column-major strides).
    std::vector<const double*> base;
    std::vector<int64_t> rs, cs;
    // A merged or current input built here, column by column, from the
    // dump-interval table in `base` (instead of a full merged table): its
    // aggregation, and the bar runs of the family's grid.
    std::vector<char> fused;
    std::vector<Agg> agg;
    const BarRuns* runs = nullptr;

    // Room for nn nodes, none reading a table yet.
    void resize(size_t nn) {
        base.resize(nn, nullptr);
        rs.resize(nn, 1);
        cs.resize(nn, 1);
    }
    // Input node id reads table t.
    void read(size_t id, const pv::TableView<double>& t) {
        base[id] = t.data;
        rs[id] = t.rs;
        cs[id] = t.cs;
    }
};

struct StageOutputs {
    // For every Output node and every kept node: a column-major buffer of k
    // columns, indexed by node id (nullptr when not whole). A kept node's holds
    // all n rows; an Output node's the rows from `first` on (n - first rows):
    // the caller drops the rows before, so they are never stored and the
    // values that only feed outputs are computed from that row on.
    std::vector<double*> full;
    int64_t first = 0;
};

// Evaluates the nodes of `stage` for every column. Input node i reads
// inputs.base[i] (+ column strides); node values of earlier stages are read
// from outputs.full. grids[w.grid] is the geometry of a window's merge step
// (grids[0]: the family's); `factors` the rescale factor of every row;
// `nan_limit` the missing share a window tolerates.
void evaluate_stage(const Recipe& rc, int stage, const std::vector<Grid>& grids, int64_t k,
                    double nan_limit, const std::vector<double>& factors, const StageInputs& inputs,
                    const StageOutputs& outputs);

}  // namespace pv::feature::recipe
