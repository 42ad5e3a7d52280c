#include "feature/family.hpp"

#include "_ext/function.hpp"
#include "_ext/import_checks.hpp"
#include "feature/frame.hpp"
#include "feature/merged_inputs.hpp"
#include "feature/native/grid.hpp"
#include "feature/native/merged.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace pv::feature::family {

using recipe::Node;
using recipe::Op;
using recipe::Source;

namespace {

using pv::ops::steal;
py::object floordiv(py::handle a, py::handle b) { return steal(PyNumber_FloorDivide(a.ptr(), b.ptr())); }
py::object pmul(py::handle a, py::handle b) { return pv::ops::mul(a, b); }
py::object padd(py::handle a, py::handle b) { return pv::ops::add(a, b); }
py::object psub(py::handle a, py::handle b) { return steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
// Python's max(a, b): a unless b is greater.
py::object pmax(py::handle a, py::handle b) {
    const int gt = PyObject_RichCompareBool(b.ptr(), a.ptr(), Py_GT);
    if (gt < 0) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(gt ? b : a);
}

int param_index(const Family& f, const std::string& name) {
    for (size_t i = 0; i < f.params.size(); ++i) {
        if (name == f.params[i].name) return static_cast<int>(i);
    }
    return -1;
}

int kind_index(const Family& f, Kind k) {
    for (size_t i = 0; i < f.params.size(); ++i) {
        if (f.params[i].kind == k) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace

// ---------------------------------------------------------------- look-back vocabulary

namespace lb {

namespace {
Term term(TermNode n) { return std::make_shared<const TermNode>(std::move(n)); }
Rule rule(RuleNode n) { return std::make_shared<const RuleNode>(std::move(n)); }
Time start_of(Time inner, Term merge, Term window, bool raw) {
    return std::make_shared<const TimeNode>(TimeNode{std::move(inner), std::move(merge), std::move(window), raw});
}
}  // namespace

Term ss() { return term({TermNode::Window}); }
Term m() { return term({TermNode::MergeStep}); }
Term p(const char* name) { return term({TermNode::Param, name}); }
Term lit(long long v) { return term({TermNode::Int, "", v}); }
Term operator*(Term a, Term b) { return term({TermNode::Mul, "", 0, std::move(a), std::move(b)}); }
Term operator+(Term a, Term b) { return term({TermNode::Add, "", 0, std::move(a), std::move(b)}); }
Term max(Term a, Term b) { return term({TermNode::Max, "", 0, std::move(a), std::move(b)}); }

Rule zero() { return rule({RuleNode::Zero}); }
Rule C(Term w) { return C(std::move(w), m()); }
Rule C(Term w, Term merge) { return rule({RuleNode::Span, start_of(nullptr, std::move(merge), std::move(w), true)}); }
Rule N(Term a, Term b) {
    return rule({RuleNode::Span, start_of(start_of(nullptr, m(), std::move(a), false), m(), std::move(b), true)});
}
Rule max(Rule a, Rule b) { return rule({RuleNode::Max, nullptr, std::move(a), std::move(b)}); }

namespace {

// The text of a term or start time: equal texts are one computation.
std::string describe(const Term& t) {
    switch (t->k) {
        case TermNode::Window: return "ss";
        case TermNode::MergeStep: return "m";
        case TermNode::Param: return t->name;
        case TermNode::Int: return std::to_string(t->v);
        case TermNode::Mul: return "(" + describe(t->a) + "*" + describe(t->b) + ")";
        case TermNode::Add: return "(" + describe(t->a) + "+" + describe(t->b) + ")";
        case TermNode::Max: return "max(" + describe(t->a) + "," + describe(t->b) + ")";
    }
    return "?";
}

std::string describe(const Time& t) {
    if (!t) return "start";
    return "cst(" + describe(t->inner) + "," + describe(t->merge) + "," + describe(t->window) + "," +
           (t->raw ? "1" : "0") + ")";
}

// Names the rule refers to that the family lacks (checked at import).
void missing_names(const Family& f, const Term& t, std::vector<std::string>& out) {
    if (!t) return;
    if (t->k == TermNode::Param && param_index(f, t->name) < 0) out.push_back(t->name);
    missing_names(f, t->a, out);
    missing_names(f, t->b, out);
}
void missing_names(const Family& f, const Time& t, std::vector<std::string>& out) {
    if (!t) return;
    missing_names(f, t->inner, out);
    missing_names(f, t->merge, out);
    missing_names(f, t->window, out);
}
void missing_names(const Family& f, const Rule& r, std::vector<std::string>& out) {
    if (!r) return;
    missing_names(f, r->t, out);
    missing_names(f, r->a, out);
    missing_names(f, r->b, out);
}

}  // namespace

// Evaluates rules for one look-back call: every start time is computed once,
// through the calculator's own calculate_start_time.
class Context {
public:
    Context(py::handle self, const Family& f, const std::vector<py::object>& values, py::object m, py::object ss,
            py::object start)
        : self_(self), f_(f), values_(values), m_(std::move(m)), ss_(std::move(ss)), start_(std::move(start)) {}

    py::object value(const Rule& r) {
        switch (r->k) {
            case RuleNode::Zero: return py::int_(0);
            case RuleNode::Span: return psub(start_, time(r->t));
            case RuleNode::Max: {
                py::object a = value(r->a);
                return pmax(a, value(r->b));
            }
        }
        return py::int_(0);
    }

private:
    py::object term(const Term& t) {
        switch (t->k) {
            case TermNode::Window: return ss_;
            case TermNode::MergeStep: return m_;
            case TermNode::Param: return values_[param_index(f_, t->name)];
            case TermNode::Int: return py::int_(t->v);
            case TermNode::Mul: return pmul(term(t->a), term(t->b));
            case TermNode::Add: return padd(term(t->a), term(t->b));
            case TermNode::Max: {
                py::object a = term(t->a);
                return pmax(a, term(t->b));
            }
        }
        return py::none();
    }

    py::object time(const Time& t) {
        if (!t) return start_;
        const std::string key = describe(t);
        for (auto& [k, v] : memo_) {
            if (k == key) return v;
        }
        py::object inner = time(t->inner);
        py::object merge = term(t->merge);
        py::object window = term(t->window);
        py::object v = self_.attr("calculate_start_time")(inner, merge, window, py::bool_(t->raw));
        memo_.emplace_back(key, v);
        return v;
    }

    py::handle self_;
    const Family& f_;
    const std::vector<py::object>& values_;
    py::object m_, ss_, start_;
    std::vector<std::pair<std::string, py::object>> memo_;
};

}  // namespace lb

// ---------------------------------------------------------------- the builder

X operator+(X a, X b);

namespace {

X binary(Op op, X a, X b) {
    Node n;
    n.op = op;
    n.a = a.id;
    n.b = b.id;
    return X{a.b, a.b->add(std::move(n))};
}
X unary(Op op, X a) {
    Node n;
    n.op = op;
    n.a = a.id;
    return X{a.b, a.b->add(std::move(n))};
}

}  // namespace

X operator+(X a, X b) { return binary(Op::Add, a, b); }
X operator-(X a, X b) { return binary(Op::Sub, a, b); }
X operator*(X a, X b) { return binary(Op::Mul, a, b); }
X operator/(X a, X b) { return binary(Op::Div, a, b); }
X operator>(X a, X b) { return binary(Op::Gt, a, b); }
X operator<(X a, X b) { return binary(Op::Lt, a, b); }
X operator-(X a) { return unary(Op::Neg, a); }
X log(X a) { return unary(Op::Log, a); }
X exp(X a) { return unary(Op::Exp, a); }
X abs(X a) { return unary(Op::Abs, a); }
X cos(X a) { return unary(Op::Cos, a); }
X sin(X a) { return unary(Op::Sin, a); }
X floor_div(X a, X b) { return binary(Op::FloorDiv, a, b); }
X mod(X a, X b) { return binary(Op::Mod, a, b); }
X first(X a) { return unary(Op::First, a); }
X ffill(X a) { return unary(Op::Ffill, a); }
X round_even(X a) { return unary(Op::Round, a); }
X where_positive(X a, X b) { return binary(Op::WherePos, a, b); }

Builder::Builder(const Family& f, BuiltRecipe& out, const std::vector<py::object>& values, py::object interval,
                 py::object ss)
    : f_(f), out_(out), values_(values), interval_(std::move(interval)), ss_(std::move(ss)) {
    const int mi = kind_index(f, Kind::MergeStep);
    m_ = mi >= 0 ? values_[mi] : py::object(py::int_(1));
    out_.graph.merge_steps.push_back(as_int(m_));
}

int Builder::add(Node n) {
    const bool is_input = n.op == Op::Input;
    const int id = sync(out_.graph.add(std::move(n)));
    if (is_input) out_.input_market[id] = market_;
    return id;
}

// Sizes the per-node tables after the graph grew (up to id).
int Builder::sync(int id) {
    const size_t nn = out_.graph.nodes.size();
    out_.rules.resize(nn);
    out_.input_market.resize(nn, 0);
    return id;
}

py::object Builder::param(const char* name) const {
    const int i = param_index(f_, name);
    if (i < 0) throw std::logic_error(std::string(f_.name) + ": no parameter " + name);
    return values_[i];
}

Window Builder::window() const { return window(ss_); }

Window Builder::window(py::object bars) const {
    return Window{std::move(bars), m_, py::bool_(true), py::none()};
}

recipe::Window Builder::native_window(const Window& w) {
    recipe::Window nw;
    nw.m = as_int(w.merge);
    nw.r = as_int(w.bars);
    nw.interpolate = pv::ops::truth(w.interpolate);
    if (!w.q.is_none()) nw.q = py::float_(w.q);
    auto& steps = out_.graph.merge_steps;
    nw.grid = -1;
    for (size_t i = 0; i < steps.size(); ++i) {
        if (steps[i] == nw.m) nw.grid = static_cast<int>(i);
    }
    if (nw.grid < 0) {
        steps.push_back(nw.m);
        nw.grid = static_cast<int>(steps.size()) - 1;
    }
    nw.id = static_cast<int>(out_.windows.size());
    out_.windows.push_back(w);
    return nw;
}

X Builder::non_interval(const char* name) {
    Node n;
    n.op = Op::Input;
    n.text = name;
    n.src = Source::NonInterval;
    return X{this, add(std::move(n))};
}

X Builder::merged(const std::string& raw) {
    Node n;
    n.op = Op::Input;
    n.text = raw;
    n.src = Source::Merged;
    return X{this, add(std::move(n))};
}

X Builder::current(const std::string& raw) {
    Node n;
    n.op = Op::Input;
    n.text = raw;
    n.src = Source::Current;
    return X{this, add(std::move(n))};
}

X Builder::basic(const char* key) {
    Node n;
    n.op = Op::Input;
    n.text = key;
    n.src = Source::Basic;
    return X{this, add(std::move(n))};
}

X Builder::ts() {
    Node n;
    n.op = Op::Ts;
    return X{this, add(std::move(n))};
}

X Builder::constant(py::object v) {
    const double value = py::float_(v);
    const int id = static_cast<int>(out_.objects.size());
    out_.objects.push_back(std::move(v));
    return X{this, sync(out_.graph.constant(value, id))};
}

std::vector<X> Builder::rescale(std::initializer_list<X> xs) {
    std::vector<X> out;
    const int group = out_.graph.groups++;
    for (X x : xs) {
        Node n;
        n.op = Op::Rescale;
        n.a = x.id;
        n.group = group;
        out.push_back(X{this, add(std::move(n))});
    }
    return out;
}

X Builder::shift(X x, py::object rows) {
    Node n;
    n.op = Op::Shift;
    n.a = x.id;
    n.rows = as_int(rows);
    n.rows_id = static_cast<int>(out_.objects.size());
    out_.objects.push_back(std::move(rows));
    return X{this, add(std::move(n))};
}

X Builder::roll(RollStat stat, X x, X cx, const Window& w) {
    if (stat == RollStat::Corr || stat == RollStat::LrSlope || stat == RollStat::LrIntercept ||
        stat == RollStat::LrR2 || stat == RollStat::MaxRef || stat == RollStat::MinRef) {
        throw std::logic_error(std::string(f_.name) + ": " + recipe::roll_stat_name(stat) + " takes two series");
    }
    const recipe::Window nw = native_window(w);
    return X{this, sync(out_.graph.roll(stat, x.id, cx.id, -1, -1, nw))};
}

X Builder::corr(X x, X y, X cx, X cy, const Window& w) {
    const recipe::Window nw = native_window(w);
    return X{this, sync(out_.graph.roll(RollStat::Corr, x.id, cx.id, y.id, cy.id, nw))};
}

LrParts Builder::lr(X x, X y, X cx, X cy, const Window& w) {
    const recipe::Window nw = native_window(w);
    const recipe::Recipe::LrIds ids = out_.graph.lr(x.id, y.id, cx.id, cy.id, nw);
    sync(ids.r2);
    return LrParts{X{this, ids.slope}, X{this, ids.intercept}, X{this, ids.r2}};
}

X Builder::at_extreme(bool is_max, X loc, X cloc, X v, X cv, const Window& w) {
    const recipe::Window nw = native_window(w);
    return X{this, sync(out_.graph.roll(is_max ? RollStat::MaxRef : RollStat::MinRef, v.id, cv.id, loc.id, cloc.id, nw))};
}

void Builder::output(const std::string& name, Tail tail, X value) { output(name, tail, value, f_.look_back); }

void Builder::output(const std::string& name, Tail tail, X value, lb::Rule rule) {
    Node n;
    n.op = Op::Output;
    n.a = value.id;
    n.text = name;
    n.tail = tail;
    const int id = add(std::move(n));
    out_.rules[id] = std::move(rule);
}

void Builder::output_integer(const std::string& name, Tail tail, X value) {
    output(name, tail, value, f_.look_back);
    out_.graph.nodes.back().integer = true;
}

bool Builder::reference() {
    const int ri = kind_index(f_, Kind::RefMarket);
    if (ri < 0) throw std::logic_error(std::string(f_.name) + ": no reference market");
    if (!pv::ops::truth(values_[ri])) return false;
    recipe::Stage s;
    s.gate = true;
    s.market = 1;
    out_.graph.stages.push_back(s);
    market_ = 1;
    return true;
}

void Builder::use_reference() { market_ = 1; }

void Builder::use_trade() { market_ = 0; }

namespace {
// Unwinds the recipe function after a list item failed (the error is kept).
struct Truncated {};
}  // namespace

void Builder::for_each(const char* list_name, const std::function<void(py::handle)>& body) {
    py::object items = param(list_name);
    py::object it = steal(PyObject_GetIter(items.ptr()));
    while (true) {
        PyObject* raw = PyIter_Next(it.ptr());
        if (!raw) {
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        py::object item = py::reinterpret_steal<py::object>(raw);
        recipe::Stage s;
        s.market = market_;
        out_.graph.stages.push_back(s);
        try {
            body(item);
        } catch (py::error_already_set& e) {
            // The item's partial declarations are dropped with its stage; the
            // error is raised once the earlier items are stored.
            auto& g = out_.graph;
            const int stage = g.stage();
            while (!g.nodes.empty() && g.nodes.back().stage == stage) g.nodes.pop_back();
            g.stages.back() = recipe::Stage{};
            g.stages.back().failure = true;
            out_.error_type = e.type();
            out_.error_value = e.value();
            out_.error_trace = e.trace();
            throw Truncated{};
        }
    }
}

// ---------------------------------------------------------------- binding and the recipe cache

namespace {

const Family& family_of(const pv::Call& c) { return *static_cast<const Family*>(c.data()); }

// The bound parameters of one call, read in the order every form reads them:
// the dump interval, the short name of the (trade) market, of a required
// reference market, then the window in merged bars.
struct Bound {
    std::vector<py::object> values;
    py::object map, interval, m, ss;
    std::string tail;       // the scalar parameters, each as text, joined by "-"
    std::string t, r;       // short names
    std::string trade, ref; // full exchange-market names
    int ref_index = -1;
    bool gated = false;
};

std::string short_name(py::handle self, py::handle em) {
    return pv::ops::str_text(self.attr("get_exchange_market_short_name")(em));
}

Bound bind(const Family& f, const pv::Call& c) {
    Bound b;
    py::handle self = c[0];
    b.map = py::reinterpret_borrow<py::object>(c[1]);
    for (size_t i = 0; i < f.params.size(); ++i) {
        b.values.push_back(py::reinterpret_borrow<py::object>(c[static_cast<Py_ssize_t>(i) + 2]));
    }
    b.interval = dump_interval_obj();
    const int mi = kind_index(f, Kind::MergeStep);
    b.m = mi >= 0 ? b.values[mi] : py::object(py::int_(1));
    const int ti = kind_index(f, Kind::Market);
    if (ti >= 0) {
        b.trade = pv::ops::str_text(b.values[ti]);
        b.t = short_name(self, b.values[ti]);
    }
    b.ref_index = kind_index(f, Kind::RefMarket);
    if (b.ref_index >= 0) {
        b.gated = f.params[b.ref_index].gated;
        if (!b.gated) {
            b.ref = pv::ops::str_text(b.values[b.ref_index]);
            b.r = short_name(self, b.values[b.ref_index]);
        }
    }
    for (size_t i = 0; i < f.params.size(); ++i) {
        const Kind k = f.params[i].kind;
        if (k == Kind::Seconds && !b.ss) {
            b.ss = floordiv(b.values[i], pmul(b.interval, b.m));
        } else if (k == Kind::Bars && !b.ss && std::string(f.params[i].name) == "signal_step") {
            b.ss = b.values[i];
        }
        if (k == Kind::MergeStep || k == Kind::Seconds || k == Kind::Bars) {
            if (!b.tail.empty()) b.tail += "-";
            b.tail += pv::ops::str_text(b.values[i]);
        }
    }
    if (!b.ss) b.ss = py::none();
    return b;
}

void open_reference(const Bound& b, py::handle self, std::string& r, std::string& em) {
    py::handle ref = b.values[b.ref_index];
    r = short_name(self, ref);
    em = pv::ops::str_text(ref);
}

std::string key_of(const Family& f, const Node& n, const Bound& b, const std::string& r) {
    std::string key = std::string(f.name) + "|" + n.text;
    auto scalars = [&]() { return b.tail.empty() ? std::string() : b.tail + "-"; };
    switch (n.tail) {
        case Tail::T: return key + "|" + scalars() + b.t;
        case Tail::R: return key + "|" + scalars() + r;
        case Tail::TR: return key + "|" + scalars() + b.t + "-" + r;
        case Tail::Short: return key + "|" + b.t;
        case Tail::ShortTR: return key + "|" + b.t + "-" + r;
        case Tail::None: return key;
    }
    return key;
}

// Cache key of a parameter set: only plain values (numbers, texts, lists of
// them) are cached, keyed by type and repr, with the dump interval.
bool cache_text(py::handle v, std::string& out) {
    PyObject* o = v.ptr();
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
        out += PyList_CheckExact(o) ? "[" : "(";
        for (py::handle item : v) {
            if (!cache_text(item, out)) return false;
            out += ",";
        }
        out += PyList_CheckExact(o) ? "]" : ")";
        return true;
    }
    if (!(PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyUnicode_CheckExact(o) || PyBool_Check(o) || o == Py_None)) {
        return false;
    }
    out += Py_TYPE(o)->tp_name;
    out += ":";
    out += py::repr(v).cast<std::string>();
    return true;
}

using RecipeCache = std::unordered_map<std::string, std::shared_ptr<BuiltRecipe>>;
RecipeCache& cache_of(const Family& f) {
    // Never destroyed: recipes hold interpreter objects, which must not be
    // released after the interpreter has finished.
    static auto* caches = new std::map<const Family*, RecipeCache>();
    return (*caches)[&f];
}

std::shared_ptr<BuiltRecipe> recipe_for(const Family& f, const Bound& b) {
    std::string key;
    bool cacheable = cache_text(b.interval, key);
    for (const auto& v : b.values) {
        if (!cacheable) break;
        key += "|";
        cacheable = cache_text(v, key);
    }
    RecipeCache& cache = cache_of(f);
    if (cacheable) {
        auto it = cache.find(key);
        if (it != cache.end()) return it->second;
    }
    auto built = std::make_shared<BuiltRecipe>();
    Builder builder(f, *built, b.values, b.interval, b.ss);
    try {
        f.recipe(builder);
    } catch (const Truncated&) {
        cacheable = false;  // the error is raised afresh at every call
    }
    built->graph.finish();
    if (cacheable) {
        if (cache.size() > 256) cache.clear();
        cache.emplace(key, built);
    }
    return built;
}

[[noreturn]] void raise_failure(const BuiltRecipe& rc) {
    PyErr_Restore(rc.error_type.inc_ref().ptr(), rc.error_value.inc_ref().ptr(), rc.error_trace.inc_ref().ptr());
    throw py::error_already_set();
}

bool dict_has(py::handle map, const std::string& key) {
    const int r = PyDict_Contains(map.ptr(), py::str(key).ptr());  // never builds a missing input
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The map key of an input node read from exchange-market em.
std::string input_key_of(const Node& n, const std::string& em, const std::string& bar_secs) {
    switch (n.src) {
        case Source::NonInterval: return em + "." + n.text;
        case Source::Basic: return n.text;
        case Source::Current: return input_key(em, n.text, bar_secs, true);
        case Source::Merged: break;
    }
    return input_key(em, n.text, bar_secs, false);
}

bool stage_has_work(const recipe::Recipe& rc, int stage) {
    for (const Node& n : rc.nodes) {
        if (n.stage == stage && n.op != Op::Input) return true;
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------- table form

py::object table_form(const pv::Call& c) {
    const Family& f = family_of(c);
    py::handle self = c[0];
    const Bound b = bind(f, c);
    const std::shared_ptr<BuiltRecipe> built = recipe_for(f, b);
    const recipe::Recipe& rc = built->graph;
    py::object interval_obj = b.interval;
    const double interval = py::float_(interval_obj);
    const std::string bar_secs = bar_seconds(interval_obj, b.m);
    std::string r, em_ref = b.ref;

    const size_t nn = rc.nodes.size();
    for (const Node& n : rc.nodes) {
        if (n.op == Op::Output && n.a < 0) {
            throw std::logic_error(std::string(f.name) + ": an output without a value has no table form");
        }
    }
    std::vector<Table> tables(nn);
    recipe::StageInputs inputs;
    inputs.base.assign(nn, nullptr);
    inputs.rs.assign(nn, 1);
    inputs.cs.assign(nn, 1);
    inputs.fused.assign(nn, 0);
    inputs.agg.assign(nn, Agg::Sum);
    recipe::StageOutputs outputs;
    outputs.full.assign(nn, nullptr);
    std::vector<py::array_t<double, py::array::f_style>> arrays(nn);

    // Geometry shared by every stage, fixed by the first input read.
    const Table* layout = nullptr;
    py::array_t<int64_t> ts;
    std::vector<Grid> grids;
    std::vector<double> factors;
    BarRuns runs;
    const int64_t m = as_int(b.m);

    // In the table calculator's own map, a merged input not read before is
    // built column by column from its dump-interval table, instead of as two
    // full tables (the values are the same: same table, same aggregation).
    const bool lazy = is_merged_inputs(b.map) && m > 1 && merge_step_registered(b.map, b.m);
    py::object constants_cls = constants();
    // Rows the caller keeps of the stored features (from the first stamp at or
    // after the registered one; all rows when none is registered).
    py::object keep = kept_from(b.map);
    py::object kept_index;

    // When the tables of one call differ in columns (a caller's reference
    // market with other symbols), each stage is evaluated on the union of the
    // columns it reads, the tables it reads reindexed to it (NaN where a table
    // lacks a symbol), and each value keeps the columns the table library's
    // alignment gives it. Columns are independent in every node, so this is the
    // element-wise result on aligned tables. Null entries: the first table's
    // columns (the case of equal columns, which copies nothing).
    bool wide = false;
    std::vector<py::object> cols(nn);                // of each node's value
    std::vector<py::object> stage_cols(rc.stages.size());  // of each stage's buffers
    std::vector<py::object> kept_cols(nn);           // of an earlier value reindexed for a later stage
    std::vector<Table> wide_tables(nn);              // inputs reindexed to their stage's columns
    std::vector<pv::table::Matrix<double>> wide_kept(nn);
    auto cols_of = [&](int id) -> py::object { return cols[id] ? cols[id] : layout->columns(); };
    // input node id reads table t
    auto read_from = [&](size_t id, const Table& t) {
        inputs.base[id] = t.data;
        inputs.rs[id] = t.rs;
        inputs.cs[id] = t.cs;
    };

    auto run_stage = [&](int stage, const std::string& em_ref_text) {
        for (size_t id = 0; id < nn; ++id) {
            const Node& n = rc.nodes[id];
            if (n.stage != stage || n.op != Op::Input) continue;
            const std::string& em = built->input_market[id] ? em_ref_text : b.trade;
            const std::string key = input_key_of(n, em, bar_secs);
            if (lazy && !rc.kept[id] && (n.src == Source::Merged || n.src == Source::Current) &&
                !dict_has(b.map, key)) {
                if (auto in = resolve_merged_input(b.map, key)) {
                    tables[id] = read_table(pv::ops::getitem(b.map, in->base_key), "input");
                    inputs.fused[id] = 1;
                    inputs.agg[id] = agg_named(constants_cls.attr("get_agg_type")(py::str(n.text)));
                    continue;
                }
            }
            tables[id] = read_table(pv::ops::getitem(b.map, key), "input");
        }
        for (size_t id = 0; id < nn; ++id) {
            const Node& n = rc.nodes[id];
            if (n.stage != stage || n.op != Op::Input) continue;
            if (!layout) {
                layout = &tables[id];
                if (layout->rows < 1) throw py::index_error("index 0 is out of bounds for axis 0 with size 0");
                for (int64_t step : rc.merge_steps) {
                    if (step < 1) throw py::value_error("merge_step must be at least 1, got " + std::to_string(step));
                }
                ts = ascending_stamps(*layout);
                if (PyLong_CheckExact(keep.ptr())) {
                    int overflow = 0;
                    const long long from = PyLong_AsLongLongAndOverflow(keep.ptr(), &overflow);
                    if (overflow == 0) {  // a start beyond the stamps' range: every row is stored, the stage cuts them
                        const int64_t* end = ts.data() + layout->rows;
                        outputs.first = std::lower_bound(ts.data(), end, int64_t{from}) - ts.data();
                    }
                }
            } else if (columns_differ(*layout, tables[id], f.name)) {
                wide = true;
            }
            read_from(id, tables[id]);
        }
        py::object union_cols;  // the stage's columns when wide
        if (wide) {
            auto join = [&](py::handle c) {
                union_cols = union_cols ? union_columns(union_cols, c) : py::reinterpret_borrow<py::object>(c);
            };
            for (size_t id = 0; id < nn; ++id) {
                const Node& nd = rc.nodes[id];
                if (nd.stage != stage) continue;
                if (nd.op == Op::Input) {
                    cols[id] = tables[id].columns();
                } else if (nd.op == Op::Ts) {
                    cols[id] = layout->columns();
                } else if (nd.op != Op::Const) {  // a number has no columns
                    py::object c;
                    for (int o : {nd.a, nd.b, nd.c, nd.d}) {
                        if (o < 0 || rc.nodes[o].op == Op::Const) continue;
                        c = c ? union_columns(c, cols_of(o)) : cols_of(o);
                    }
                    cols[id] = c ? c : layout->columns();
                }
                if (cols[id]) join(cols[id]);
            }
            if (!union_cols) union_cols = layout->columns();
            stage_cols[stage] = union_cols;
        }
        if (!stage_has_work(rc, stage)) return;
        if (!layout) throw py::value_error(std::string(f.name) + ": the recipe reads no table");
        const int64_t n = layout->rows;
        int64_t k = layout->cols;
        if (wide) {
            k = py::len(union_cols);
            for (size_t id = 0; id < nn; ++id) {
                const Node& nd = rc.nodes[id];
                if (nd.op != Op::Input || nd.stage != stage || same_columns(cols[id], union_cols)) continue;
                wide_tables[id] = widen(tables[id], union_cols);
                read_from(id, wide_tables[id]);
            }
            // Values of earlier stages: those this stage reads move onto its
            // columns; the others are out of its reach.
            for (size_t id = 0; id < nn; ++id) {
                const Node& nd = rc.nodes[id];
                if (nd.stage >= stage) continue;
                if (!rc.kept[id]) {
                    outputs.full[id] = nullptr;
                    if (nd.op == Op::Input) inputs.base[id] = nullptr;
                    continue;
                }
                py::object held = kept_cols[id]      ? kept_cols[id]
                                  : nd.op == Op::Input ? cols_of(static_cast<int>(id))
                                  : stage_cols[nd.stage] ? stage_cols[nd.stage]
                                                         : layout->columns();
                if (same_columns(held, union_cols)) continue;
                if (nd.op == Op::Input) {
                    wide_tables[id] = widen(tables[id], union_cols);
                    read_from(id, wide_tables[id]);
                } else if (outputs.full[id]) {
                    wide_kept[id] = widen(outputs.full[id], n, held, union_cols);
                    outputs.full[id] = wide_kept[id].mutable_data();
                }
                kept_cols[id] = union_cols;
            }
        }
        for (size_t id = 0; id < nn; ++id) {
            const Node& nd = rc.nodes[id];
            if (nd.stage != stage || nd.op != Op::Output || rc.nodes[nd.a].op == Op::Input) continue;
            arrays[id] = pv::table::new_matrix<double>(n - outputs.first, k);
            outputs.full[id] = arrays[id].mutable_data();
            // The stored value is computed straight into the output table when it keeps every row.
            const Node& value = rc.nodes[nd.a];
            if (outputs.first == 0 && value.stage == stage && value.op != Op::Input && !outputs.full[nd.a]) {
                outputs.full[nd.a] = outputs.full[id];
            }
        }
        for (size_t id = 0; id < nn; ++id) {
            if (rc.nodes[id].stage != stage || !rc.kept[id] || outputs.full[id] || rc.nodes[id].op == Op::Input) continue;
            arrays[id] = pv::table::new_matrix<double>(n, k);
            outputs.full[id] = arrays[id].mutable_data();
        }
        const double limit = nan_limit();
        {
            py::gil_scoped_release nogil;
            if (grids.empty()) {
                for (int64_t step : rc.merge_steps) grids.push_back(make_grid(ts.data(), n, interval, step));
                if (lazy) {
                    runs = make_bar_runs(grids[0], interval);
                    inputs.runs = &runs;
                }
                if (rc.has_op(Op::Rescale)) {
                    factors.resize(n);
                    rescale_factors(ts.data(), n, interval * static_cast<double>(m), factors.data());
                }
            }
            recipe::evaluate_stage(rc, stage, grids, k, limit, factors, inputs, outputs);
        }
        py::object columns = wide ? union_cols : layout->columns();
        if (!kept_index) {
            kept_index = layout->index();
            if (outputs.first > 0) {
                py::object rows = py::reinterpret_steal<py::object>(
                    PySlice_New(py::int_(outputs.first).ptr(), Py_None, nullptr));
                if (!rows) throw py::error_already_set();
                kept_index = kept_index[rows];
            }
        }
        py::object index = kept_index;
        for (size_t id = 0; id < nn; ++id) {
            const Node& nd = rc.nodes[id];
            if (nd.stage != stage || nd.op != Op::Output) continue;
            if (rc.nodes[nd.a].op == Op::Input) {
                // The input's own table, not a copy.
                pv::ops::setitem(b.map, key_of(f, nd, b, r), tables[nd.a].df);
            } else {
                py::object values = arrays[id], own = columns;
                if (wide && !same_columns(cols[id], columns)) {
                    own = cols[id];
                    values = select_columns(values, columns, own);
                }
                if (nd.integer) values = values.attr("astype")("int64", py::arg("order") = "F");
                pv::ops::setitem(b.map, key_of(f, nd, b, r), pv::ops::frame(values, index, own));
            }
        }
    };

    for (int s = 0; s < static_cast<int>(rc.stages.size()); ++s) {
        const recipe::Stage& st = rc.stages[s];
        if (st.failure) raise_failure(*built);
        if (st.gate) open_reference(b, self, r, em_ref);
        if (!b.gated && b.ref_index >= 0) r = b.r;
        run_stage(s, em_ref);
    }
    return b.map;
}

// ---------------------------------------------------------------- expression form

namespace {

const char* engine_op(RollStat s) {
    switch (s) {
        case RollStat::Ewm: return "merge_ewm";
        case RollStat::Mean: return "merge_mean";
        case RollStat::Max: return "merge_max";
        case RollStat::Min: return "merge_min";
        case RollStat::Quantile: return "merge_quantile";
        case RollStat::MaxTime: return "merge_maxtime";
        case RollStat::MinTime: return "merge_mintime";
        case RollStat::Std: return "merge_std";
        case RollStat::Corr: return "merge_corr";
        case RollStat::LrSlope: return "merge_lr_slope";
        case RollStat::LrIntercept: return "merge_lr_intercept";
        case RollStat::LrR2: return "merge_lr_r2";
        case RollStat::MaxRef: return "merge_loc_max";
        case RollStat::MinRef: return "merge_loc_min";
    }
    return nullptr;
}

}  // namespace

py::object expr_form(const pv::Call& c) {
    const Family& f = family_of(c);
    py::handle self = c[0];
    py::object expr = self.attr("expr");
    const Bound b = bind(f, c);
    const std::shared_ptr<BuiltRecipe> built = recipe_for(f, b);
    const recipe::Recipe& rc = built->graph;
    const std::string bar_secs = bar_seconds(b.interval, b.m);
    std::string r = b.r, em_ref = b.ref;
    py::object literal = expr.attr("Literal");
    py::object ops = expr.attr("Ops");

    const size_t nn = rc.nodes.size();
    std::vector<py::object> val(nn);
    auto v = [&](int id) -> py::handle { return id >= 0 ? py::handle(val[id]) : py::handle(); };
    for (size_t id = 0; id < nn; ++id) {
        const Node& n = rc.nodes[id];
        if (id == 0 || rc.nodes[id - 1].stage != n.stage) {
            const recipe::Stage& st = rc.stages[n.stage];
            if (st.failure) raise_failure(*built);
            if (st.gate) open_reference(b, self, r, em_ref);
        }
        if (n.internal) continue;
        if (n.is_head) {
            const recipe::Window& nw = n.window;
            const Window& w = built->windows[nw.id];
            const char* fn = engine_op(n.head);
            switch (n.head) {
                case RollStat::Ewm:
                case RollStat::Mean:
                case RollStat::Max:
                case RollStat::Min:
                case RollStat::Std:
                    val[id] = n.hcx >= 0 ? ops.attr(fn)(v(n.hx), w.merge, w.bars, w.interpolate, v(n.hcx))
                                         : ops.attr(fn)(v(n.hx), w.merge, w.bars, w.interpolate);
                    break;
                case RollStat::Quantile:
                    val[id] = ops.attr(fn)(v(n.hx), w.merge, w.bars, w.q, w.interpolate,
                                           n.hcx >= 0 ? v(n.hcx) : v(n.hx));
                    break;
                case RollStat::MaxTime:
                case RollStat::MinTime:
                    val[id] = ops.attr(fn)(v(n.hx), w.merge, w.bars, w.interpolate, literal("ts"),
                                           n.hcx >= 0 ? v(n.hcx) : v(n.hx));
                    break;
                case RollStat::Corr:
                case RollStat::LrSlope:
                case RollStat::LrIntercept:
                case RollStat::LrR2:
                    val[id] = ops.attr(fn)(v(n.hx), v(n.hy), w.merge, w.bars, w.interpolate,
                                           n.hcx >= 0 ? v(n.hcx) : v(n.hx), n.hcy >= 0 ? v(n.hcy) : v(n.hy));
                    break;
                case RollStat::MaxRef:
                case RollStat::MinRef:
                    // (loc, m, n, t, v, cloc, cv): the located series first.
                    val[id] = ops.attr(fn)(v(n.hy), w.merge, w.bars, w.interpolate, v(n.hx),
                                           n.hcy >= 0 ? v(n.hcy) : v(n.hy), n.hcx >= 0 ? v(n.hcx) : v(n.hx));
                    break;
            }
            continue;
        }
        auto bin = [&](PyObject* (*op)(PyObject*, PyObject*)) { val[id] = steal(op(val[n.a].ptr(), val[n.b].ptr())); };
        auto cmp = [&](int op) { val[id] = steal(PyObject_RichCompare(val[n.a].ptr(), val[n.b].ptr(), op)); };
        switch (n.op) {
            case Op::Input: {
                const std::string& em = built->input_market[id] ? em_ref : b.trade;
                val[id] = literal(input_key_of(n, em, bar_secs));
                break;
            }
            case Op::Ts: val[id] = literal("ts"); break;
            case Op::Const: val[id] = built->objects[n.value_id]; break;
            case Op::Rescale:
                if (!val[id]) {
                    // The whole rescale call at once: the engine sees one rescaling
                    // of the group's running sums, as the table form computes it.
                    py::list items;
                    std::vector<size_t> members;
                    for (size_t j = id; j < nn; ++j) {
                        if (rc.nodes[j].op == Op::Rescale && rc.nodes[j].group == n.group) {
                            items.append(val[rc.nodes[j].a]);
                            members.push_back(j);
                        }
                    }
                    py::object stamps = literal("ts");
                    py::object ts0 = ops.attr("first")(literal("ts"));
                    py::object res = self.attr("adjust_cummulative_current_features")(stamps, ts0, b.m, items);
                    for (size_t j = 0; j < members.size(); ++j) val[members[j]] = res[py::int_(j)];
                }
                break;
            case Op::Add: bin(PyNumber_Add); break;
            case Op::Sub: bin(PyNumber_Subtract); break;
            case Op::Mul: bin(PyNumber_Multiply); break;
            case Op::Div: bin(PyNumber_TrueDivide); break;
            case Op::Gt: cmp(Py_GT); break;
            case Op::Lt: cmp(Py_LT); break;
            case Op::Log: val[id] = ops.attr("log")(val[n.a]); break;
            case Op::Exp: val[id] = ops.attr("exp")(val[n.a]); break;
            case Op::Abs: val[id] = ops.attr("abs")(val[n.a]); break;
            case Op::Neg: val[id] = ops.attr("neg")(val[n.a]); break;
            case Op::Shift: val[id] = ops.attr("shift")(val[n.a], built->objects[n.rows_id]); break;
            case Op::First: val[id] = ops.attr("first")(val[n.a]); break;
            case Op::Ffill: val[id] = ops.attr("ffill")(val[n.a]); break;
            case Op::Cos: val[id] = ops.attr("cos")(val[n.a]); break;
            case Op::Sin: val[id] = ops.attr("sin")(val[n.a]); break;
            case Op::FloorDiv: bin(PyNumber_FloorDivide); break;
            case Op::Mod: bin(PyNumber_Remainder); break;
            case Op::WherePos: {
                // a × (c ÷ c) with c = (b > 0): a where c is 1, 0 ÷ 0 (missing) where it is 0.
                py::object c = steal(PyObject_RichCompare(val[n.b].ptr(), py::int_(0).ptr(), Py_GT));
                val[id] = steal(PyNumber_Multiply(val[n.a].ptr(), steal(PyNumber_TrueDivide(c.ptr(), c.ptr())).ptr()));
                break;
            }
            case Op::Round: {
                // The engine has no rounding: with h = a + 0.5 and f = h // 1 (round half up), a tie
                // (h − f = 0) at an odd f steps down to the even neighbour. Exact below 2**51.
                py::handle a = val[n.a];
                py::object h = steal(PyNumber_Add(a.ptr(), py::float_(0.5).ptr()));
                py::object fl = steal(PyNumber_FloorDivide(h.ptr(), py::int_(1).ptr()));
                py::object above = steal(PyObject_RichCompare(steal(PyNumber_Subtract(h.ptr(), fl.ptr())).ptr(),
                                                              py::int_(0).ptr(), Py_GT));
                py::object tie = steal(PyNumber_Subtract(py::int_(1).ptr(), above.ptr()));
                py::object odd = steal(PyNumber_Remainder(fl.ptr(), py::int_(2).ptr()));
                val[id] = steal(PyNumber_Subtract(fl.ptr(), steal(PyNumber_Multiply(tie.ptr(), odd.ptr())).ptr()));
                break;
            }
            case Op::Output:
                if (n.a < 0) throw std::logic_error(std::string(f.name) + ": an output without a value has no expression form");
                pv::ops::setitem(b.map, key_of(f, n, b, r), val[n.a]);
                break;
            case Op::Sqrt:
            case Op::ClipLow:
            case Op::Mask:
            case Op::Roll:
            case Op::Locate:
            case Op::Gather:
                // Parts of a statistic's table form only (never declared alone).
                throw std::logic_error(std::string(f.name) + ": a node without an expression form");
        }
    }
    // A failure stage with no node of its own.
    if (!rc.stages.empty() && rc.stages.back().failure) raise_failure(*built);
    return b.map;
}

// ---------------------------------------------------------------- look-back form

py::object look_back_form(const pv::Call& c) {
    const Family& f = family_of(c);
    py::handle self = c[0];
    py::object start = self.attr("start_time");  // the day's first row, read first
    const Bound b = bind(f, c);
    lb::Context ctx(self, f, b.values, b.m, b.ss, start);
    // The family's rule is computed once, before any key is stored.
    std::vector<std::pair<const lb::RuleNode*, py::object>> values;
    auto value_of = [&](const lb::Rule& rule) {
        for (auto& [k, v] : values) {
            if (k == rule.get()) return v;
        }
        py::object v = ctx.value(rule);
        values.emplace_back(rule.get(), v);
        return v;
    };
    if (f.look_back) value_of(f.look_back);
    const std::shared_ptr<BuiltRecipe> built = recipe_for(f, b);
    const recipe::Recipe& rc = built->graph;
    std::string r = b.r, em_ref = b.ref;
    for (int s = 0; s < static_cast<int>(rc.stages.size()); ++s) {
        const recipe::Stage& st = rc.stages[s];
        if (st.failure) raise_failure(*built);
        if (st.gate) open_reference(b, self, r, em_ref);
        for (size_t id = 0; id < rc.nodes.size(); ++id) {
            const Node& n = rc.nodes[id];
            if (n.stage != s || n.op != Op::Output) continue;
            pv::ops::setitem(b.map, key_of(f, n, b, r), value_of(built->rules[id]));
        }
    }
    return b.map;
}

// ---------------------------------------------------------------- the import-time check

namespace {

std::vector<const Family*>& registry() {
    static std::vector<const Family*> families;
    return families;
}

// The signature of a family method as the module defines it, or false when the
// class or the method is missing.
bool declared(py::handle root, const family_check::Form& form, const std::string& family,
              family_check::Signature& sig) {
    py::object cls = py::reinterpret_borrow<py::dict>(root).attr("get")(form.cls);
    if (cls.is_none()) return false;
    py::object obj = cls.attr("__dict__").attr("get")("add_" + family + "_" + form.suffix);
    PyObject* fn = obj.ptr();
    if (Py_TYPE(fn) != &pv::FunctionType) return false;
    auto* fo = reinterpret_cast<pv::FunctionObject*>(fn);
    for (py::handle p : py::reinterpret_borrow<py::tuple>(fo->params)) sig.names.push_back(pv::ops::str_text(p));
    if (fo->defaults) {
        for (py::handle d : py::reinterpret_borrow<py::tuple>(fo->defaults)) {
            sig.defaults.push_back(py::repr(d).cast<std::string>());
        }
    }
    return true;
}

// Collects the declarations and what the module defines; the rule itself is
// family_check::fault.
void check_families() {
    py::handle root(pv::g_root_dict);
    std::vector<family_check::Declaration> families;
    std::map<std::string, family_check::Signature> methods;
    for (const Family* f : registry()) {
        family_check::Declaration d{f->name, {}, {}};
        for (const Param& p : f->params) d.params.emplace_back(p.name, p.dflt);
        lb::missing_names(*f, f->look_back, d.unknown_look_back_names);
        for (const family_check::Form& form : family_check::kForms) {
            family_check::Signature sig;
            if (declared(root, form, f->name, sig)) methods[family_check::method_name(form, f->name)] = sig;
        }
        families.push_back(std::move(d));
    }
    std::vector<std::string> look_back_attrs;
    py::object cls = py::reinterpret_borrow<py::dict>(root).attr("get")("LookBackCalculator");
    if (!cls.is_none()) {
        for (py::handle key : py::object(cls.attr("__dict__"))) look_back_attrs.push_back(pv::ops::str_text(key));
    }
    const std::string fault = family_check::fault(families, methods, look_back_attrs);
    if (!fault.empty()) throw py::import_error(fault);
}

const pv::ImportCheck kCheck("feature families", check_families);

}  // namespace

FamilyRegistrar::FamilyRegistrar(const Family* f) { registry().push_back(f); }

const Family* find_family(const std::string& name) {
    for (const Family* f : registry())
        if (name == f->name) return f;
    return nullptr;
}

std::vector<std::string> family_names() {
    std::vector<std::string> out;
    for (const Family* f : registry()) out.emplace_back(f->name);
    return out;
}

}  // namespace pv::feature::family
