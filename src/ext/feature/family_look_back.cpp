// The look-back vocabulary and the look-back form of a family
// (LookBackCalculator.add_<family>_look_back): each output's rule value stored
// under its key, every start time computed once per call.

#include "feature/family_forms.hpp"

#include <string>
#include <utility>
#include <vector>

namespace pv::feature::family {

namespace lb {

namespace {
// Nodes are frozen behind shared const pointers, so one subtree can sit in several rules without
// being copied or changed.
Term term(TermNode n) { return std::make_shared<const TermNode>(std::move(n)); }
Rule rule(RuleNode n) { return std::make_shared<const RuleNode>(std::move(n)); }
// A null inner stands for the call's own start time, which ends the chain; a non-null one is
// resolved first and its result becomes the point this step starts from.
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
// Two chained steps: the start moves by a with raw false, then that result moves by b with raw
// true. The rule's value spans both, from the call's start to the second result.
Rule N(Term a, Term b) {
    return rule({RuleNode::Span, start_of(start_of(nullptr, m(), std::move(a), false), m(), std::move(b), true)});
}
// The start-time slot stays null here; only a Span fills it.
Rule max(Rule a, Rule b) { return rule({RuleNode::Max, nullptr, std::move(a), std::move(b)}); }

namespace {

// The text of a term or start time: equal texts are one computation.
std::string describe(const Term& t) {
    // Parentheses keep the grouping apart: p("x") * (lit(2) + m()) gives "(x*(2+m))". Equality is
    // by form only, so "(x*2)" and "(2*x)" count as two computations.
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
    // N(p("x"), ss()) reads "cst(cst(start,m,x,0),m,ss,1)". The raw flag is part of the text,
    // since it is passed on to the calculation and two times differing only there must not share a
    // result.
    return "cst(" + describe(t->inner) + "," + describe(t->merge) + "," + describe(t->window) + "," +
           (t->raw ? "1" : "0") + ")";
}

// Names the rule refers to that the family lacks (checked at import).
void missing_names(const Family& f, const Term& t, std::vector<std::string>& out) {
    // Leaves have null children, so this test ends the recursion. A name used twice is reported
    // twice.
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

}  // namespace

void missing_names(const Family& f, const Rule& r, std::vector<std::string>& out) {
    // Zero, Span and Max fill different slots; the null tests let one walk serve all three.
    if (!r) return;
    missing_names(f, r->t, out);
    missing_names(f, r->a, out);
    missing_names(f, r->b, out);
}

// Evaluates rules for one look-back call: every start time is computed once,
// through the calculator's own calculate_start_time.
class Context {
public:
    // The family and the values are held by reference and self as a borrowed handle, so all three
    // must outlive the context.
    Context(py::handle self, const Family& f, const std::vector<py::object>& values, py::object m, py::object ss,
            py::object start)
        : self_(self), f_(f), values_(values), m_(std::move(m)), ss_(std::move(ss)), start_(std::move(start)) {}

    py::object value(const Rule& r) {
        switch (r->k) {
            case RuleNode::Zero: return py::int_(0);
            // With a start of 1000 and a computed time of 400, the value is 600.
            case RuleNode::Span: return psub(start_, time(r->t));
            case RuleNode::Max: {
                // The left side is evaluated in its own statement because C++ leaves argument
                // order open; this fixes the order of the calculator calls.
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
            // The name must be a declared parameter: param_index gives -1 otherwise, which is no
            // valid position.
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

    // The memo is shared by all rules of the call. For max(N(a, b), N(a, c)) the inner step over a
    // is found the second time, so three calculator calls are made, not four.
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
        // Recorded only after the call returns, so a raised error leaves no entry.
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

py::object look_back_form(const pv::Call& c) {
    const auto [f, self, look_back_map, params] = family_args(c);
    py::object start = self.attr("start_time");  // the day's first row, read first
    const Bound b = bind(f, self, look_back_map, params);
    lb::Context ctx(self, f, b.values, b.m, b.ss, start);
    // The family's rule is computed once, before any key is stored.
    std::vector<std::pair<const lb::RuleNode*, py::object>> values;
    // Cached by node address, so outputs sharing one rule object share one value. Equal rules
    // built separately are evaluated again, but their start times still come from the context's
    // memo.
    auto value_of = [&](const lb::Rule& rule) {
        for (auto& [k, v] : values) {
            if (k == rule.get()) return v;
        }
        py::object v = ctx.value(rule);
        values.emplace_back(rule.get(), v);
        return v;
    };
    // Running this ahead of recipe_for also means an error in the family's rule surfaces before
    // one from building the recipe.
    if (f.look_back) value_of(f.look_back);
    const std::shared_ptr<BuiltRecipe> built = recipe_for(f, b);
    const recipe::Recipe& rc = built->graph;
    std::string r = b.r, em_ref = b.ref;
    // Stages run in order, so when a later stage raises, the keys of earlier stages are already in
    // the map.
    for (int s = 0; s < static_cast<int>(rc.stages.size()); ++s) {
        const recipe::Stage& st = rc.stages[s];
        if (st.failure) raise_failure(*built);
        // Must precede the stage's outputs: it sets r, which key_of puts to use below.
        if (st.gate) open_reference(b, self, r, em_ref);
        for (size_t id = 0; id < rc.nodes.size(); ++id) {
            const Node& n = rc.nodes[id];
            if (n.stage != s || n.op != Op::Output) continue;
            // Rules are indexed by node id, in step with the nodes. The output's operand is not
            // read, so an output without a value is accepted here, while the table and expression
            // forms refuse it.
            pv::ops::setitem(b.map, key_of(f, n, b, r), value_of(built->rules[id]));
        }
    }
    return b.map;
}

}  // namespace pv::feature::family
