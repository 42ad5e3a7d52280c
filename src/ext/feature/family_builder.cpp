// The recipe builder: what a family's recipe function declares (inputs,
// computation, statistics, outputs, stages) becomes nodes of the recipe graph.

#include "feature/family_forms.hpp"

#include "feature/frame.hpp"

#include <stdexcept>
#include <string>
#include <vector>

namespace pv::feature::family {

namespace {

// Nothing is computed here: the operator only appends a node that refers to its operands by id.
// Both operands must belong to the same builder, since a's builder receives the node and b's id is
// looked up in that graph.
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

// The family's merge step becomes entry 0 of merge_steps, or 1 if it declares none. engulfing
// reads that entry and native_window searches from it, so it must be pushed before any node is
// declared.
Builder::Builder(const Family& f, BuiltRecipe& out, const std::vector<py::object>& values, py::object interval,
                 py::object ss)
    : f_(f), out_(out), values_(values), interval_(std::move(interval)), ss_(std::move(ss)) {
    const int mi = kind_index(f, Kind::MergeStep);
    m_ = mi >= 0 ? values_[mi] : py::object(py::int_(1));
    out_.graph.merge_steps.push_back(int64_call(m_));
}

// The kind is read before n is moved away, and sync runs before the market is written so that the
// slot exists. Recording market_ now lets the same raw name mean the trade market before
// reference() and the reference market after it.
int Builder::add(Node n) {
    const bool is_input = n.op == Op::Input;
    const int id = sync(out_.graph.add(std::move(n)));
    if (is_input) out_.input_market[id] = market_;
    return id;
}

// Sizes the per-node tables after the graph grew (up to id).
int Builder::sync(int id) {
    // Sizes come from the graph rather than from id, so one call suffices after lr has added
    // several nodes. New entries start with no rule and the trade market.
    const size_t nn = out_.graph.nodes.size();
    out_.rules.resize(nn);
    out_.input_market.resize(nn, 0);
    return id;
}

// An unknown name is a mistake in the recipe itself, not in the caller's values, hence
// logic_error.
py::object Builder::param(const char* name) const {
    const int i = param_index(f_, name);
    if (i < 0) throw std::logic_error(std::string(f_.name) + ": no parameter " + name);
    return values_[i];
}

// Useful only to a family with a seconds window or a signal_step; for others ss_ is None and the
// recipe must pass its own bars.
Window Builder::window() const { return window(ss_); }

Window Builder::window(py::object bars) const {
    return Window{std::move(bars), m_, py::bool_(true), py::none()};
}

// Turns the Python-valued window into native numbers and keeps the original in windows, under the
// same id, for the expression form.
recipe::Window Builder::native_window(const Window& w) {
    recipe::Window nw;
    nw.m = int64_call(w.merge);
    nw.r = int64_call(w.bars);
    nw.interpolate = pv::ops::truth(w.interpolate);
    if (!w.q.is_none()) nw.q = py::float_(w.q);
    auto& steps = out_.graph.merge_steps;
    nw.grid = -1;
    // grid is the index of the window's merge step in merge_steps, where each step is held once.
    // With family step 3, a window of step 3 gets grid 0, and the first window of step 6 appends
    // it and gets grid 1.
    for (size_t i = 0; i < steps.size(); ++i) {
        if (steps[i] == nw.m) nw.grid = static_cast<int>(i);
    }
    if (nw.grid < 0) {
        steps.push_back(nw.m);
        nw.grid = static_cast<int>(steps.size()) - 1;
    }
    // Taken before the push, so the id is the index w is about to occupy.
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

// The current market is still recorded for this input, but input_key_of does not use it for a
// Basic key.
X Builder::basic(const char* key) {
    Node n;
    n.op = Op::Input;
    n.text = key;
    n.src = Source::Basic;
    return X{this, add(std::move(n))};
}

// Not an Input node, so use_reference and reference() have no effect on it.
X Builder::ts() {
    Node n;
    n.op = Op::Ts;
    return X{this, add(std::move(n))};
}

// The value is kept twice, as a double in the graph and as the original object for the expression
// form. Converting first means that a value that is not a number raises before objects has
// changed.
X Builder::constant(py::object v) {
    const double value = py::float_(v);
    const int id = static_cast<int>(out_.objects.size());
    out_.objects.push_back(std::move(v));
    return X{this, sync(out_.graph.constant(value, id))};
}

// One group number ties the nodes of a call together. Results follow argument order, which callers
// index by: in the volume recipe sums[0] is the rescaled cbpq and sums[1] the rescaled cspq.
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
    // The native count is read before rows is moved into objects, where rows_id finds the original
    // again.
    n.rows = int64_call(rows);
    n.rows_id = static_cast<int>(out_.objects.size());
    out_.objects.push_back(std::move(rows));
    return X{this, add(std::move(n))};
}

// Statistics over two series are refused because this call has no second pair to give; the two -1
// ids stand for its absence. corr and at_extreme pass both pairs to the graph directly.
X Builder::roll(RollStat stat, X x, X cx, const Window& w) {
    if (statistic(stat).two_series()) {
        throw std::logic_error(std::string(f_.name) + ": " + label(stat) + " takes two series");
    }
    const recipe::Window nw = native_window(w);
    return X{this, sync(out_.graph.roll(stat, x.id, cx.id, -1, -1, nw))};
}

X Builder::corr(X x, X y, X cx, X cy, const Window& w) {
    const recipe::Window nw = native_window(w);
    // The graph's roll wants each series next to its running value, so the order changes here from
    // x, y, cx, cy to x, cx, y, cy.
    return X{this, sync(out_.graph.roll(RollStat::Corr, x.id, cx.id, y.id, cy.id, nw))};
}

LrParts Builder::lr(X x, X y, X cx, X cy, const Window& w) {
    const recipe::Window nw = native_window(w);
    const recipe::Recipe::LrIds ids = out_.graph.lr(x.id, y.id, cx.id, cy.id, nw);
    sync(ids.r2);
    return LrParts{X{this, ids.slope}, X{this, ids.intercept}, X{this, ids.r2}};
}

// The gathered pair goes first and the locating pair second, the reverse of this signature. With
// loc 10, 50, 20 and v 1, 2, 3 over the window, the maximum gives 2.
X Builder::at_extreme(bool is_max, X loc, X cloc, X v, X cv, const Window& w) {
    const recipe::Window nw = native_window(w);
    return X{this, sync(out_.graph.roll(is_max ? RollStat::MaxRef : RollStat::MinRef, v.id, cv.id, loc.id, cloc.id, nw))};
}

std::vector<X> Builder::engulfing(X share, X total, X open, X close, X high, X low,
                                  std::initializer_list<std::pair<X, X>> bars, long long lags) {
    if (lags < 1) throw std::logic_error(std::string(f_.name) + ": engulfing sums over no lag");
    const int group = out_.graph.groups++;
    // All nodes of the call share this one stored merge step.
    const int merge_id = static_cast<int>(out_.objects.size());
    out_.objects.push_back(m_);  // the expression form's shifts are lag × merge step
    std::vector<X> out;
    for (const auto& [eopen, eclose] : bars) {
        // This order fixes the layout of the result, four values per bar: with two bars, index 4
        // is the second bar's UpBody.
        for (recipe::Engulfing kind : {recipe::Engulfing::UpBody, recipe::Engulfing::DownBody,
                                       recipe::Engulfing::UpRange, recipe::Engulfing::DownRange}) {
            // The body sums take open and close in slots e and f, the range sums high and low.
            const bool body = kind == recipe::Engulfing::UpBody || kind == recipe::Engulfing::DownBody;
            Node n;
            n.op = Op::Engulf;
            n.a = share.id;
            n.b = total.id;
            n.c = eopen.id;
            n.d = eclose.id;
            n.e = body ? open.id : high.id;
            n.f = body ? close.id : low.id;
            n.rows = lags;
            n.rows_id = merge_id;
            n.window.m = out_.graph.merge_steps[0];
            n.group = group;
            n.engulfing = kind;
            out.push_back(X{this, add(std::move(n))});
        }
    }
    return out;
}

void Builder::output(const std::string& name, Tail tail, X value) { output(name, tail, value, f_.look_back); }

// A look-back-only output passes the default X, whose id -1 leaves the node without a value.
void Builder::output(const std::string& name, Tail tail, X value, lb::Rule rule) {
    Node n;
    n.op = Op::Output;
    n.a = value.id;
    n.text = name;
    n.tail = tail;
    // add must run before rules is indexed, as it grows that table to cover the new node.
    const int id = add(std::move(n));
    out_.rules[id] = std::move(rule);
}

void Builder::output_integer(const std::string& name, Tail tail, X value) {
    output(name, tail, value, f_.look_back);
    // Relies on output having just appended its node as the last one, so nothing may be declared
    // in between.
    out_.graph.nodes.back().integer = true;
}

// An empty reference returns before anything is changed. Otherwise market_ stays 1 until
// use_trade, which is why a recipe's second price() or volume_market_block reads the reference
// market.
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

// Unlike reference(), this opens no stage and tests no value, so the inputs are read along with
// those already declared.
void Builder::use_reference() { market_ = 1; }

void Builder::use_trade() { market_ = 0; }

// For a list 1, 2, "x" whose third item fails, the stages of 1 and 2 stay, the third turns into
// the failure stage and the rest of the recipe is not run.
void Builder::for_each(const char* list_name, const std::function<void(py::handle)>& body) {
    py::object items = param(list_name);
    py::object it = steal(PyObject_GetIter(items.ptr()));
    while (true) {
        PyObject* raw = PyIter_Next(it.ptr());
        if (!raw) {
            // PyIter_Next returns null both at the end and on error. An error of the iterator
            // itself is thrown as it is, so the recipe is not truncated and the earlier items are
            // not stored.
            if (PyErr_Occurred()) throw py::error_already_set();
            break;
        }
        py::object item = py::reinterpret_steal<py::object>(raw);
        // The item's stage inherits the current market, so a loop placed after reference() stays
        // on the reference market.
        recipe::Stage s;
        s.market = market_;
        out_.graph.stages.push_back(s);
        try {
            body(item);
        } catch (py::error_already_set& e) {
            // The item's partial declarations are dropped with its stage; the
            // error is raised once the earlier items are stored.
            auto& g = out_.graph;
            // The number is fixed before nodes are removed. Popping from the back is enough
            // because the failed item's nodes are the last ones in the graph.
            const int stage = g.stage();
            while (!g.nodes.empty() && g.nodes.back().stage == stage) g.nodes.pop_back();
            // Resetting the stage clears its market before it is marked, leaving a stage that only
            // carries the failure.
            g.stages.back() = recipe::Stage{};
            g.stages.back().failure = true;
            // Kept for raise_failure, because this Python error is swallowed here and replaced by
            // Truncated, which recipe_for catches.
            out_.error_type = e.type();
            out_.error_value = e.value();
            out_.error_trace = e.trace();
            throw Truncated{};
        }
    }
}

}  // namespace pv::feature::family
