// The recipe of a feature family: a small expression graph over the family's
// inputs, declared once and evaluated three ways (tables, engine expressions,
// look-back values). This header holds the graph and its native table
// evaluation, column by column, so no full-size temporary is ever built.
//
// Python-free.
#pragma once

#include "feature/native/grid.hpp"
#include "feature/native/merged.hpp"
#include "feature/native/rolling.hpp"

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace pv::feature::recipe {

enum class Op {
    Input,      // a table of the map: text = raw column (or non-interval name), src below
    Rescale,    // a running bar sum divided by the elapsed bar fraction; group = rescale call
    Add, Sub, Mul, Div,
    Log,
    Roll,       // rolling statistic over merged bars (interpolated): a = value, b = current value
    Output,     // stores a = value under the feature `text` with the key tail `tail`
    Reference,  // the nodes after it run only with a reference market, reading its inputs
};

enum class Source { Merged, Current, NonInterval };

// Key tails: T = the family's scalars with the trade short name, R = with the
// reference short name, TR = with both, Short = the trade short name alone.
enum class Tail { T, R, TR, Short };

struct Node {
    Op op;
    int a = -1, b = -1;
    std::string text;
    Source src = Source::Merged;
    Stat stat = Stat::Mean;
    Tail tail = Tail::T;
    int market = 0;  // 0: trade market, 1: reference market
    int group = -1;  // rescale call that this node belongs to
    int phase = 0;   // 0 before the reference gate, 1 after it
};

class Recipe;

// A handle on a node while a recipe is being declared.
struct X {
    Recipe* r;
    int id;
};

class Recipe {
public:
    std::vector<Node> nodes;
    int groups = 0;

    // Inputs of the current market (the trade market, or the reference market
    // after reference()).
    X price() { return input("price", Source::NonInterval); }
    X non_interval(const char* name) { return input(name, Source::NonInterval); }
    X merged(const char* raw) { return input(raw, Source::Merged); }
    X current(const char* raw) { return input(raw, Source::Current); }
    // Running bar sums projected to whole bars, in one call.
    std::vector<X> rescale(std::initializer_list<X> xs);
    X roll(Stat stat, X x, X cx);
    X mean(X x, X cx) { return roll(Stat::Mean, x, cx); }
    X max(X x, X cx) { return roll(Stat::Max, x, cx); }
    X min(X x, X cx) { return roll(Stat::Min, x, cx); }
    void output(const char* feature, Tail tail, X value);
    // Everything declared after this runs only when a reference market is given.
    void reference();

    X add(Op op, int a, int b = -1);

    // Derived after declaration: which nodes a later phase reads (kept whole).
    std::vector<char> kept;
    void finish();

private:
    int market_ = 0;
    int phase_ = 0;
    X input(const char* name, Source src);
};

X operator+(X a, X b);
X operator-(X a, X b);
X operator*(X a, X b);
X operator/(X a, X b);
X log(X a);

// ---- native table evaluation of one phase ----

// Where a node's values live for the column being evaluated.
struct PhaseInputs {
    // For every Input node of the phase: its table (column-major strides).
    std::vector<const double*> base;
    std::vector<int64_t> rs, cs;
    // A merged or current input built here, column by column, from the
    // dump-interval table in `base` (instead of a full merged table): its
    // aggregation, and the bar runs of the grid.
    std::vector<char> fused;
    std::vector<Agg> agg;
    const BarRuns* runs = nullptr;
};

struct PhaseOutputs {
    // For every Output node and every kept node: an (n x k) column-major buffer.
    std::vector<double*> full;  // indexed by node id (nullptr when not whole)
};

struct Window {
    int64_t r = 1;     // window in merged bars
    int64_t minp = 1;  // fewest present bar values
};

// Evaluates the nodes of `phase` for every column. Input node i reads
// inputs.base[i] (+ column strides); node values of earlier phases are read
// from outputs.full. `factors` holds the rescale factor of every row.
void evaluate_phase(const Recipe& rc, int phase, const Grid& g, int64_t k, const Window& w,
                    const std::vector<double>& factors, const PhaseInputs& inputs,
                    const PhaseOutputs& outputs);

}  // namespace pv::feature::recipe
