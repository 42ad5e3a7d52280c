// One declaration per feature family; its three forms are generated from it.
//
// A family file (src/ext/feature/families/<family>.cpp) declares, once:
//   - its parameters, named and typed (merge step, window in seconds or in
//     merged bars, a list of levels or quantiles, zero, one or two markets),
//     from which the signature lines of its three methods are made;
//   - its recipe: a function that, for one bound parameter set, declares the
//     inputs in the order they are read, the computation, and the outputs with
//     their key texts (a list parameter drives inputs, outputs and key names);
//     the recipe is built once per parameter set and cached;
//   - its look-back rule, in the small vocabulary of `lb` below (per output
//     where the outputs differ).
// PV_FAMILY declares the same three generic bodies for every family, their
// signature lines made from the declared parameters:
//   - table form  (PYFeatureCalculator.add_<family>_features): reads the inputs
//     from the map in declaration order and evaluates the recipe natively,
//     column by column, stage by stage;
//   - expression form (HQEFeatureCalculator.add_<family>_exprs): walks the same
//     recipe building engine expressions;
//   - look-back form (LookBackCalculator.add_<family>_look_back): stores the
//     look-back rule's value under the same keys.
// So keys, their order and the failure points of the reference gate and of the
// list items agree by construction.
#pragma once

#include "py/api.hpp"

#include "feature/native/family_check.hpp"
#include "feature/native/recipe.hpp"

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pv::feature::family {

using pv::feature::RollStat;
using recipe::Tail;

// ---------------------------------------------------------------- parameters

enum class Kind {
    MergeStep,  // merged bar length in dump intervals
    Seconds,    // window in seconds: signal step = value // (I * merge_step)
    Bars,       // window in merged bars, given directly
    List,       // a list of levels: each item enters feature names, not the tail
    Quantiles,  // a list of quantile levels in [0, 1], as List
    Market,     // the (trade) exchange-market
    RefMarket,  // the reference exchange-market
};

// Which forms give a parameter the default '' (the empty text: no reference market).
using family_check::Default;

struct Param {
    const char* name;
    Kind kind;
    Default dflt = Default::None;
    bool gated = true;  // RefMarket: its features exist only when it is not empty
    int least = 1;      // Bars: the fewest merged bars that mean something (a centre of mass may be 0)
};

inline Param merge_step() { return {"merge_step", Kind::MergeStep}; }
inline Param seconds(const char* name = "signal_time") { return {name, Kind::Seconds}; }
inline Param bars(const char* name) { return {name, Kind::Bars}; }
// A centre of mass in merged bars: 0 follows the bar itself.
inline Param centre_of_mass(const char* name) { return {name, Kind::Bars, Default::None, true, 0}; }
inline Param list(const char* name) { return {name, Kind::List}; }
inline Param quantiles(const char* name) { return {name, Kind::Quantiles}; }
inline Param market(const char* name = "exchange_market") { return {name, Kind::Market}; }
inline Param trade_market() { return {"trade_exchange_market", Kind::Market}; }
// An optional reference market: the features after the gate exist only when it is given.
inline Param ref_market() { return {"ref_exchange_market", Kind::RefMarket, Default::Empty, true}; }
// A reference market every request must name (the look-back form alone defaults it).
inline Param required_ref_market() {
    return {"ref_exchange_market", Kind::RefMarket, Default::EmptyInLookBack, false};
}

// ---------------------------------------------------------------- look-back vocabulary
//
// A look-back value is `start − t` for a start time t built from the
// calculator's start_time by calculate_start_time, or 0, or the larger of two
// look-backs. Windows are whole-number terms over the bound parameters.
namespace lb {

struct TermNode;
using Term = std::shared_ptr<const TermNode>;
struct TermNode {
    enum K { Window, MergeStep, Param, Int, Mul, Add, Max } k;
    std::string name;  // Param
    long long v = 0;   // Int
    Term a, b;
};
Term ss();                  // the family's window in merged bars (signal step)
Term m();                   // the merge step
Term p(const char* name);   // a parameter by name
Term lit(long long v);
Term operator*(Term a, Term b);
Term operator+(Term a, Term b);
Term max(Term a, Term b);   // the first unless the second is greater

struct TimeNode;
using Time = std::shared_ptr<const TimeNode>;
struct TimeNode {
    Time inner;      // null: the calculator's start_time
    Term merge, window;
    bool raw = true;  // is_to_raw_features
};

struct RuleNode;
using Rule = std::shared_ptr<const RuleNode>;
struct RuleNode {
    enum K { Zero, Span, Max } k;
    Time t;       // Span: start − t
    Rule a, b;    // Max
};
Rule zero();
// start − calculate_start_time(start, merge, w, True): a window of w bars.
Rule C(Term w);
Rule C(Term w, Term merge);
// start − calculate_start_time(calculate_start_time(start, m, a, False), m, b, True):
// a window of a bars over a quantity that itself spans b bars.
Rule N(Term a, Term b);
Rule max(Rule a, Rule b);   // the first unless the second is greater

}  // namespace lb

// ---------------------------------------------------------------- the recipe builder

class Builder;

// A value of the recipe being declared.
struct X {
    Builder* b = nullptr;
    int id = -1;
    explicit operator bool() const { return id >= 0; }
};

X operator+(X a, X b);
X operator-(X a, X b);
X operator*(X a, X b);
X operator/(X a, X b);
X operator>(X a, X b);
X operator<(X a, X b);
X operator-(X a);
X log(X a);
X exp(X a);
X abs(X a);
X cos(X a);
X sin(X a);
X floor_div(X a, X b);         // a // b (floored)
X mod(X a, X b);               // a % b (with b's sign)
X first(X a);                  // a's first value, on every row
X ffill(X a);                  // missing values carry the last earlier value
X round_even(X a);             // to a whole number, halves to even
X where_positive(X a, X b);    // a where b > 0, else missing

// A window of merged bars and its options (every roll node carries its own).
struct Window {
    py::object bars;         // length in merged bars
    py::object merge;        // merge step of the bars
    py::object interpolate;  // the interpolation flag
    py::object q;            // quantile level (None when unused)
};

struct LrParts {
    X slope, intercept, r2;
};

struct Family;
struct BuiltRecipe;

class Builder {
public:
    Builder(const Family& f, BuiltRecipe& out, const std::vector<py::object>& values, py::object interval,
            py::object ss);

    // ---- bound parameters
    py::object param(const char* name) const;  // by name
    py::object merge_step() const { return m_; }
    py::object signal_step() const { return ss_; }  // the window in merged bars
    // The window of `bars` merged bars (default: the signal step) of the family's
    // merge step, interpolating.
    Window window() const;
    Window window(py::object bars) const;

    // ---- inputs of the current market, read in declaration order
    X price() { return non_interval("price"); }
    X non_interval(const char* name);
    X merged(const std::string& raw);
    X current(const std::string& raw);
    X basic(const char* key);  // a key of the map without an exchange-market
    X ts();                    // the row stamps
    X constant(py::object v);

    // ---- computation
    // Running bar sums projected to whole bars, in one call.
    std::vector<X> rescale(std::initializer_list<X> xs);
    X shift(X x, py::object rows);
    X roll(RollStat stat, X x, X cx, const Window& w);  // ewm, mean, max, min, quantile, std, maxtime, mintime
    X mean(X x, X cx) { return roll(RollStat::Mean, x, cx, window()); }
    X max(X x, X cx) { return roll(RollStat::Max, x, cx, window()); }
    X min(X x, X cx) { return roll(RollStat::Min, x, cx, window()); }
    X corr(X x, X y, X cx, X cy, const Window& w);
    LrParts lr(X x, X y, X cx, X cy, const Window& w);
    // The value of v (cv: its running value) at the bar where loc is largest
    // (is_max) or smallest over the window; +-inf in loc count as missing. The
    // extreme's rows are found once per (loc, cloc, window, direction) and
    // shared by every value gathered there.
    X at_extreme(bool is_max, X loc, X cloc, X v, X cv, const Window& w);
    // Engulfing sums (recipe::Engulfing) over `lags` merged bars back, lag 0
    // the bar itself: the engulfed bars' share of `total` (share / total),
    // their open, close, high and low; for each engulfing bar of `bars` (its
    // open and close) the four sums, in the order of recipe::Engulfing. Each
    // sum is one node whatever the lags, its table form one column; declared
    // together, their expression form shares each lag's share and shifted
    // series among them. lags >= 1.
    std::vector<X> engulfing(X share, X total, X open, X close, X high, X low,
                             std::initializer_list<std::pair<X, X>> bars, long long lags);

    // ---- outputs and structure
    // Stores value under family|name|tail. A look-back-only family declares no value.
    void output(const std::string& name, Tail tail, X value = {});
    void output(const std::string& name, Tail tail, X value, lb::Rule rule);
    // Stores a whole-number value as 64-bit integers (table form).
    void output_integer(const std::string& name, Tail tail, X value);
    // Opens the reference market's stage when a reference market is given
    // (false: none, declare nothing more for it). Its inputs are read from the
    // reference market, and its short name is formed when the stage opens.
    bool reference();
    // For a required reference market: the inputs declared after this are read
    // from it, in the same stage.
    void use_reference();
    // The inputs declared after this are read from the trade market again.
    void use_trade();
    // One stage per item of a list parameter: body(item) declares the item's
    // inputs and outputs. An error while declaring an item (a value that is not
    // a number, say) keeps the earlier items and raises after storing them.
    void for_each(const char* list_name, const std::function<void(py::handle)>& body);

    int add(recipe::Node n);

private:
    int sync(int id);
    recipe::Window native_window(const Window& w);
    const Family& f_;
    BuiltRecipe& out_;
    const std::vector<py::object>& values_;
    py::object interval_, m_, ss_;
    int market_ = 0;
};

// The recipe of one bound parameter set: the native graph and the objects its
// expression and look-back forms use.
struct BuiltRecipe {
    recipe::Recipe graph;
    std::vector<Window> windows;          // by recipe::Window::id
    std::vector<py::object> objects;      // Const values and Shift rows, by id
    std::vector<lb::Rule> rules;          // per node id (outputs): their look-back rule
    std::vector<int> input_market;        // per node: 0 trade, 1 reference
    py::object error_type, error_value, error_trace;  // the failure stage's error
};

// ---------------------------------------------------------------- the family

struct Family {
    const char* name;
    std::vector<Param> params;
    void (*recipe)(Builder&);
    lb::Rule look_back;  // of every output not given its own; evaluated before any key is stored
};

py::object table_form(const pv::Call& c);
py::object expr_form(const pv::Call& c);
py::object look_back_form(const pv::Call& c);

// The declared family of that name, or nullptr; the names of every declared
// family (for messages that list the known ones).
const Family* find_family(const std::string& name);
std::vector<std::string> family_names();

// Files a family for the import-time check and declares its three methods,
// their signature lines made from its parameters.
struct FamilyRegistrar {
    explicit FamilyRegistrar(const Family* f);
};

}  // namespace pv::feature::family

// Declares the three forms of a family declared as `decl` (a static Family).
#define PV_FAMILY(decl) static const ::pv::feature::family::FamilyRegistrar PV_CAT(pv_family_, __COUNTER__)(&decl)
