// `WeightCalculator` and `setup_weight`: one sample weight per training row,
// the product of a recency, a magnitude and a sign-balance component divided
// by its mean. Each component is a method looked up on the instance, so a
// subclass can replace any of them.
#include "py/arrays.hpp"
#include "py/table.hpp"
#include "weight/native/weights.hpp"
#include "weight/params.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace pv::ops;
namespace nat = pv::weight;
using F64 = py::array_t<double, py::array::c_style | py::array::forcecast>;
using I64 = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;

// The attribute names `init` writes and the component methods read back from the instance. The
// order must match the parameters in the `__init__` signature and the arguments `setup_weight`
// passes, because values are paired with names by position alone. A new parameter also needs the
// loop bound in `init` and the size of its `Args` raised.
const char* const kFields[] = {"recency_method", "recency_limit",      "max_min_ratio", "vlimits",
                               "qlimits",        "is_qlimits_shared",  "is_clipped",    "is_sign_balanced",
                               "is_scale_adjusting", "is_pos_neg_shared"};

// Gives the native loops a contiguous double array they can walk by plain pointer. Input that
// already has that dtype and layout is borrowed, anything else goes through `real_array`, with
// `what` naming the argument in errors.
F64 reals(py::handle obj, const char* what) {
    F64 a = pv::table::aligned(F64::check_(obj) ? py::reinterpret_borrow<F64>(obj)
                                                : F64(pv::arrays::real_array(obj, "float64", what)));
    // Callers take `shape(0)` as the row count, so a two-dimensional array has to stop here.
    if (a.ndim() != 1) throw py::value_error(std::string(what) + " must be one-dimensional");
    return a;
}

// Stands in for a component that is switched off: a factor of 1 leaves the product in
// `calculate_weight` unchanged.
py::array_t<double> ones(int64_t n) {
    py::array_t<double> out(n);
    std::fill(out.mutable_data(), out.mutable_data() + n, 1.0);
    return out;
}

// Group codes of the symbols (0 .. groups - 1; -1 for a missing symbol).
std::pair<I64, int64_t> symbol_codes(py::handle symbol, int64_t n) {
    // pandas numbers the values in order of first appearance and leaves missing ones out of the
    // uniques: A, B, None, A gives codes 0, 1, -1, 0 and two uniques, so the group count covers
    // only the codes from 0 up.
    py::tuple factorized = pd().attr("factorize")(symbol);
    py::object row_codes = factorized[0], uniques = factorized[1];
    I64 codes = pv::table::converted<I64>(row_codes);
    // The native loops run over the n rows of y and index the codes by the same row number, so
    // both lengths must agree before a pointer is handed on.
    if (codes.shape(0) != n)
        throw py::value_error("symbol has " + std::to_string(codes.shape(0)) + " rows but y has " + std::to_string(n));
    return {std::move(codes), static_cast<int64_t>(py::len(uniques))};
}

// The symbol groups of the rows, or none (all rows one group).
struct Groups {
    I64 codes;
    int64_t count = 0;
    // Stays false until `read` succeeds, which keeps the default meaning "all rows in one group".
    bool per_symbol = false;
    void read(py::handle symbol, int64_t n) {
        std::tie(codes, count) = symbol_codes(symbol, n);
        per_symbol = true;
    }
    // Null is the native functions' signal for a single group over all rows, and `count` is then
    // left at 0. The pointer belongs to `codes`, so this object must outlive its use.
    const int64_t* data() const { return per_symbol ? codes.data() : nullptr; }
};

// One weight per row of y: run(y, codes or null, out) with the interpreter lock released.
template <typename F>
py::object row_weights(const F64& y, const Groups& groups, const F& run) {
    py::array_t<double> out(y.shape(0));
    {
        // All pointers are taken while the interpreter lock is still held. Inside the released
        // section `run` may touch only these buffers and plain C++ values, no Python object. The
        // inner scope ends before the return, so the lock is held again when the array is handed
        // back.
        const double* yv = y.data();
        const int64_t* cv = groups.data();
        double* o = out.mutable_data();
        py::gil_scoped_release nogil;
        run(yv, cv, o);
    }
    return std::move(out);
}

py::object init(const pv::Args<11>& c) {
    // Every argument after self is stored under its own name (kFields, in parameter order).
    const auto args = c.bind();
    // `args[0]` is self, hence the shift by one: `kFields[0]` takes `args[1]`. Values are stored
    // as given, without checks; the checks on the parameters sit in `kWeightParams`, which
    // `setup_weight` applies.
    for (int i = 0; i < 10; ++i) args[0].attr(kFields[i]) = args[i + 1];
    return py::none();
}
PV_METHOD("WeightCalculator.__init__(self, recency_method, recency_limit, max_min_ratio, vlimits, qlimits, is_qlimits_shared, is_clipped, is_sign_balanced, is_scale_adjusting, is_pos_neg_shared)",
          init);

// Reduces the rows to their distinct closing days, looks each day's weight up once in the Python
// date table, then spreads the weights back to the rows through `row_day`.
py::object recency_weight(const pv::Args<2>& c) {
    const auto [self, ts] = c.bind();
    pv::arrays::Int64s stamps(ts, "ts");
    py::object method = self.attr("recency_method");
    py::object limit = self.attr("recency_limit");
    const int64_t n = stamps.size();
    nat::Days days;
    {
        const int64_t* t = stamps.view().data;
        py::gil_scoped_release nogil;
        days = nat::closing_days(t, n);
    }
    py::object table = pv::sub("tools").attr("calculate_date_weight")(method, limit);
    // Rebuilding the table from its `items()` gives a real dict whatever mapping came back, which
    // the C lookup below requires.
    py::dict by_date = py::module_::import("builtins").attr("dict")(table.attr("items")());
    // one lookup per distinct day
    std::vector<double> of_day(days.days.size());
    // Absent days are gathered rather than raised at the first one, so the error lists them all.
    py::list missing;
    for (size_t k = 0; k < days.days.size(); ++k) {
        py::str text(nat::date_text(days.days[k]));
        // Returns a borrowed reference, kept alive by `by_date`. Null means either an absent key
        // or a failed lookup, and only the error indicator tells the two apart.
        PyObject* v = PyDict_GetItemWithError(by_date.ptr(), text.ptr());
        if (!v) {
            if (PyErr_Occurred()) throw py::error_already_set();
            missing.append(text);
            continue;
        }
        of_day[k] = pv::ops::as_double(v);
    }
    // Must come before the weights are spread: an absent day still holds the initial 0.0 in
    // `of_day`.
    if (py::len(missing) > 0) {
        PyErr_SetObject(PyExc_KeyError,
                        py::str("the dates {} of the training rows are not in Constants.DATES").format(missing).ptr());
        throw py::error_already_set();
    }
    py::array_t<double> out(n);
    double* o = out.mutable_data();
    // With day weights 1 and 2 and `row_day` 0, 0, 1 the rows get 1, 1, 2.
    for (int64_t i = 0; i < n; ++i) o[i] = of_day[days.row_day[i]];
    return std::move(out);
}
PV_METHOD("WeightCalculator.calculate_recency_weight(self, ts)", recency_weight);

py::object max_min_weight(const pv::Args<3>& c) {
    const auto [self, y, symbol] = c.bind();
    py::object ratio = self.attr("max_min_ratio");
    py::object vlimits = self.attr("vlimits");
    py::object qlimits = self.attr("qlimits");
    py::object shared = self.attr("is_qlimits_shared");
    py::object clipped = self.attr("is_clipped");
    F64 labels = reals(y, "y");
    // The labels are converted even when the component turns out to be off, since the array of
    // ones needs their length.
    const int64_t n = labels.shape(0);
    // the interpreter's own comparison: a ratio that is not a number fails here
    if (!truth(steal(PyObject_RichCompare(ratio.ptr(), py::int_(1).ptr(), Py_GT)))) return ones(n);

    // Reached only for a ratio above 1, so the r - 1 in the magnitude formula is not zero. For r =
    // 3 and limits [0, 50] the offset is (50 - 0) / 2 = 25: a label of size 0 weighs 25 and one of
    // size 50 weighs 75, three times as much.
    nat::MagnitudeSettings settings{};
    settings.ratio = pv::ops::as_double(ratio);
    settings.clipped = pv::ops::flag_truth("is_clipped", clipped);
    settings.fixed = truth(vlimits);
    Groups groups;
    if (settings.fixed) {
        settings.lower = pv::ops::as_double(getitem(vlimits, 0));
        settings.upper = pv::ops::as_double(getitem(vlimits, 1));
    } else {
        // Symbols matter only for quantile limits that are not shared. With fixed or shared limits
        // `groups` stays empty and `symbol` is never looked at.
        settings.q_lower = pv::arrays::quantile_level(getitem(qlimits, 0));
        settings.q_upper = pv::arrays::quantile_level(getitem(qlimits, 1));
        if (!pv::ops::flag_truth("is_qlimits_shared", shared)) groups.read(symbol, n);
    }
    return row_weights(labels, groups, [&](const double* yv, const int64_t* cv, double* o) {
        nat::magnitude(yv, n, cv, groups.count, settings, o);
    });
}
PV_METHOD("WeightCalculator.calculate_max_min_weight(self, y, symbol)", max_min_weight);

py::object sign_balanced_weight(const pv::Args<3>& c) {
    const auto [self, y, symbol] = c.bind();
    py::object balanced = self.attr("is_sign_balanced");
    py::object scale = self.attr("is_scale_adjusting");
    py::object shared = self.attr("is_pos_neg_shared");
    F64 labels = reals(y, "y");
    const int64_t n = labels.shape(0);
    if (!pv::ops::flag_truth("is_sign_balanced", balanced)) return ones(n);
    Groups groups;
    // A shared balance leaves `groups` empty, so all rows are weighed as one group and `symbol` is
    // not read.
    if (!pv::ops::flag_truth("is_pos_neg_shared", shared)) groups.read(symbol, n);
    const bool scale_adjusting = pv::ops::flag_truth("is_scale_adjusting", scale);
    return row_weights(labels, groups, [&](const double* yv, const int64_t* cv, double* o) {
        nat::sign_balanced(yv, n, cv, groups.count, scale_adjusting, o);
    });
}
PV_METHOD("WeightCalculator.calculate_sign_balanced_weight(self, y, symbol)", sign_balanced_weight);

int64_t count_nan(const double* v, int64_t n) {
    int64_t k = 0;
    for (int64_t i = 0; i < n; ++i) k += std::isnan(v[i]);
    return k;
}
// NaN differs from 0, so a single NaN makes this false; negative zero counts as zero, and an empty
// range yields true.
bool all_zero(const double* v, int64_t n) {
    for (int64_t i = 0; i < n; ++i)
        if (v[i] != 0.0) return false;
    return true;
}

// Calls the three components through `self`, so overrides take part, multiplies and normalises
// them, and explains the failure if the result contains NaN.
py::object calculate_weight(const pv::Args<4>& c) {
    const auto [self, y, ts, symbol] = c.bind();
    F64 r = reals(self.attr("calculate_recency_weight")(ts), "the recency weight");
    F64 m = reals(self.attr("calculate_max_min_weight")(y, symbol), "the magnitude weight");
    F64 s = reals(self.attr("calculate_sign_balanced_weight")(y, symbol), "the sign-balanced weight");
    const int64_t n = r.shape(0);
    // An overriding method may return any length, and the product reads all three arrays up to n.
    if (m.shape(0) != n || s.shape(0) != n)
        throw py::value_error("the weight components differ in length: " + std::to_string(n) + ", " +
                              std::to_string(m.shape(0)) + " and " + std::to_string(s.shape(0)) + " rows");
    py::array_t<double> out(n);
    double mean;
    {
        py::gil_scoped_release nogil;
        mean = nat::normalised_product(r.data(), m.data(), s.data(), n, out.mutable_data());
    }
    // An empty run returns an empty array instead of an error about its undefined mean.
    if (n == 0 || count_nan(out.data(), n) == 0) return std::move(out);

    // Weights that are not numbers would reach the learner silently: name the
    // component that made them.
    struct Part {
        const char* name;
        const double* v;
        const char* why;
    } parts[] = {
        {"recency", r.data(), "a date weight is not a number"},
        {"magnitude", m.data(), "its limits are not numbers"},
        {"sign-balanced", s.data(), "no group of rows has both positive and negative labels"},
    };
    std::string msg = "the sample weights would not be numbers: ";
    // One NaN in a component spreads through the mean to every output row, so the count is taken
    // on the component itself: a single bad date among four rows reports 1 of 4.
    for (const Part& p : parts) {
        const int64_t k = count_nan(p.v, n);
        if (k > 0)
            throw py::value_error(msg + "the " + p.name + " weight is NaN on " + std::to_string(k) + " of " +
                                  std::to_string(n) + " rows (" + p.why + ")");
    }
    // An all-zero component makes the mean 0 and each weight 0 / 0. Equal magnitude limits do this
    // under clipping: every size becomes L, and L + (L - r L) / (r - 1) = 0.
    for (const Part& p : parts) {
        if (all_zero(p.v, n))
            throw py::value_error(msg + "the " + p.name + " weight is 0 on every row" +
                                  (std::string(p.name) == "magnitude" ? " (as when its lower and upper limits are equal)" : ""));
    }
    // Left for components that fail only in combination, such as [1, 0] times [0, 1]: neither is
    // all zero, yet the product and its mean are.
    throw py::value_error(msg + "the product of the recency, magnitude and sign-balanced weights has the mean " +
                          std::string(py::repr(py::float_(mean))));
}
PV_METHOD("WeightCalculator.calculate_weight(self, y, ts, symbol)", calculate_weight);

// Returns the bound method, which keeps the configured calculator alive for as long as the caller
// holds it.
py::object setup_weight(const pv::Args<1>& c) {
    const auto [weight_sub_params] = c.bind();
    const nat::WeightParams p = nat::kWeightParams.bind(weight_sub_params);
    py::object calculator = pv::sub("weight").attr("WeightCalculator")(
        p.recency_method, p.recency_limit, p.max_min_ratio, p.vlimits, p.qlimits, p.is_qlimits_shared, p.is_clipped,
        p.is_sign_balanced, p.is_scale_adjusting, p.is_pos_neg_shared);
    return calculator.attr("calculate_weight");
}
PV_FUNCTION("setup_weight(weight_sub_params)", setup_weight);

}  // namespace

namespace pv::weight {

using namespace pv::schema;

namespace {

// The magnitude weight is on only for a ratio above 1; its limits are read only then.
bool magnitude_on(const Values& v) { return pv::ops::as_double(v["max_min_ratio"]) > 1.0; }

}  // namespace

// Each entry ties a parameter name and its check to the `WeightParams` member that receives it.
// The rules after the entries cover conditions spanning several parameters, so a limit is checked
// strictly only when the setting that reads it is on.
const Schema<WeightParams> kWeightParams{
    "weight_sub_params",
    "weight.setup_weight",
    {{{"recency_method", choice({"linear", "exponential"}, OrFalse, "only support linear and exponential"),
       {.meaning = "how date weights grow along `Constants.DATES`, in the list's order as given (nothing sorts "
                   "it: list the dates in calendar order for later dates to weigh more)",
        .allowed = "false: every date 1; \"linear\": from 1 (first date) to \"recency_limit\" (last); "
                   "\"exponential\": geometrically from 1 to \"recency_limit\"; anything else fails with \"only "
                   "support linear and exponential\"",
        .example = "`\"linear\"`"}},
      &WeightParams::recency_method},
     {{"recency_limit", any("number"),
       {.meaning = "weight of the last date relative to the first",
        .allowed = "> 0 (read by \"linear\" and \"exponential\")",
        .example = "`2`"}},
      &WeightParams::recency_limit},
     {{"max_min_ratio", number("a number"),
       {.meaning = "magnitude weight at the upper limit over the one at the lower limit",
        .allowed = "above 1 switches the magnitude weight on: `|y| + (U - r·L) / (r - 1)`, growing by 1 per unit "
                   "of |label|; 1 or less: off",
        .example = "`3`"}},
      &WeightParams::max_min_ratio},
     {{"vlimits", any("two numbers or a false value"),
       {.meaning = "constant limits [L, U] of the absolute label",
        .allowed = "[L, U] with L < U (read when \"max_min_ratio\" is above 1), or a false value: the limits are "
                   "then the quantiles below",
        .example = "`[0.0, 50.0]`"}},
      &WeightParams::vlimits},
     {{"qlimits", any("two numbers"),
       {.meaning = "quantile levels of the absolute label for L (\"lower\" rule) and U (\"higher\" rule)",
        .allowed = "each between 0 and 1, the first at most the second (read when \"max_min_ratio\" is above 1 and "
                   "\"vlimits\" is false); equal levels give the two values around that quantile",
        .example = "`[0.1, 0.9]`"}},
      &WeightParams::qlimits},
     {{"is_qlimits_shared", flag(),
       {.meaning = "one pair of quantile limits over all rows, or one per symbol",
        .allowed = "`True`, `False`; a symbol whose rows all have the same absolute label gets weight 0",
        .example = "`True`"}},
      &WeightParams::is_qlimits_shared},
     {{"is_clipped", flag(),
       {.meaning = "clamp the absolute label into [L, U] first",
        .allowed = "`True`, `False`; without clamping, rows far below L get weights of 0 or below",
        .example = "`True`"}},
      &WeightParams::is_clipped},
     {{"is_sign_balanced", flag(),
       {.meaning = "give rows with positive and negative labels equal total weight", .example = "`True`"}},
      &WeightParams::is_sign_balanced},
     {{"is_scale_adjusting", flag(),
       {.meaning = "count a row by its absolute label (else by 1) in that balance", .example = "`False`"}},
      &WeightParams::is_scale_adjusting},
     {{"is_pos_neg_shared", flag(),
       {.meaning = "balance over all rows together, or within each symbol",
        .allowed = "`True`, `False`; a symbol lacking one sign gets the mean weight of the others",
        .example = "`False`"}},
      &WeightParams::is_pos_neg_shared}},
    {{"a true \"recency_method\" needs a positive \"recency_limit\"",
      [](const Path& at, const Values& v) {
          // With a false method the limit goes unused and is not held to this range; otherwise the
          // open lower bound rejects 0 itself.
          if (pv::ops::truth(v["recency_method"]))
              number("a positive number", {.lo = 0, .lo_open = true}).check(at.key("recency_limit"), v["recency_limit"]);
      }},
     {"a \"max_min_ratio\" above 1 with true \"vlimits\" needs them as [L, U] with L < U",
      [](const Path& at, const Values& v) {
          if (magnitude_on(v) &&
              !is_false(at.key("vlimits"), v["vlimits"], "[lower, upper] or a false value (a list, not an array)"))
              strict_pair(number(), "[lower, upper]").check(at.key("vlimits"), v["vlimits"]);
      }},
     {"a \"max_min_ratio\" above 1 without \"vlimits\" needs \"qlimits\" as quantile levels [lower, upper] in "
      "[0, 1] with lower <= upper",
      [](const Path& at, const Values& v) {
          // Complements the rule above: true `vlimits` are checked there, false ones bring the
          // quantile levels into use here.
          if (magnitude_on(v) && !pv::ops::truth(v["vlimits"]))
              pair(quantile(), "quantile levels [lower, upper]")
                  .check(at.key("qlimits"), v["qlimits"]);
      }}}};

}  // namespace pv::weight
