// The schema of the feature parameters and the checks of a feature request
// against the declared families.
#include "feature/params.hpp"

#include "feature/family.hpp"
#include "native/markets.hpp"
#include "py/dates.hpp"
#include "py/ops.hpp"

#include <algorithm>
#include <cmath>

namespace pv::feature_params {

namespace {

using namespace pv::schema;
using pv::ops::truth;
namespace fam = pv::feature::family;

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

// What an exchange-market must be, naming the known exchanges and markets.
std::string exchange_market_text() {
    return "an exchange-market such as \"Binance_LinearSwap\" (exchanges: " + joined(pv::markets::exchanges()) +
           "; markets: " + joined(pv::markets::markets()) + ")";
}

// One parameter of a declared family, by its kind. `bar` is the length of the
// request's merged bar in seconds (dump interval x merge step), or 0 when the
// merge step is not a usable number (its own check names it).
void check_param(const Path& at, const fam::Param& p, py::handle v, double bar) {
    switch (p.kind) {
        case fam::Kind::MergeStep:
            whole("a whole number of dump intervals", {.lo = 1}, Width::Int32).check(at, v);
            return;
        case fam::Kind::Seconds: {
            // a window shorter than one merged bar holds no bar: the features would mean nothing, so the
            // smallest window taken is one merged bar, and every refusal says so
            if (bar <= 0) {
                whole("a whole number of seconds", {.lo = 0}).check(at, v);
                return;
            }
            const std::string must =
                "a whole number of seconds of at least one merged bar (dump interval x merge step = " +
                pv::ops::str_text(bar == std::floor(bar) ? py::object(py::int_(static_cast<long long>(bar)))
                                                         : py::object(py::float_(bar))) +
                " s)";
            whole(must).check(at, v);
            if (pv::ops::as_double(v) < bar) fail(PyExc_ValueError, at, must, v);
            return;
        }
        case fam::Kind::Bars:
            whole("a whole number of merged bars", {.lo = static_cast<double>(p.least)}).check(at, v);
            return;
        case fam::Kind::List: {
            // book levels: each enters a key as its own text ("l5", "l5.0", a text as written), so a
            // level that is no whole number (True, 1j, NaN, 2.5) would name a key such as "lTrue"
            if (!PyList_Check(v.ptr()) && !PyTuple_Check(v.ptr())) fail(PyExc_TypeError, at, "a list", v);
            const Rule level = whole("a book level (a whole number such as 5, or its text)");
            std::size_t i = 0;
            for (py::handle x : v) {
                if (!PyUnicode_Check(x.ptr())) level.check(at.index(i), x);
                ++i;
            }
            return;
        }
        case fam::Kind::Quantiles:
            list_of(quantile(), "a list of quantile levels", true).check(at, v);
            return;
        case fam::Kind::Market:
            check_exchange_market(at, v);
            return;
        case fam::Kind::RefMarket:
            // an optional reference market: any false value (None, False, 0, "") means none, as the
            // family's forms read it; a reference every request must name has no false form
            if (p.gated && is_false(at, v, exchange_market_text())) return;
            check_exchange_market(at, v);
            return;
    }
}

// The merged bar of one parameter list in seconds: `Constants.DUMP_TIME_INTERVAL`
// x its merge step (checked first, so a bad merge step is named as such).
double merged_bar(const Path& at, const fam::Family& f, py::handle args) {
    std::size_t k = 0;
    double step = 1;
    for (py::handle v : args) {
        if (k < f.params.size() && f.params[k].kind == fam::Kind::MergeStep) {
            check_param(at.index(k), f.params[k], v, 0);
            step = pv::ops::as_double(v);
        }
        ++k;
    }
    py::object interval = pv::sub("tools").attr("Constants").attr("DUMP_TIME_INTERVAL");
    // a bad interval is the settings' fault, named as such before a window is measured by it
    pv::dates::check_dump_interval(interval);
    return pv::ops::as_double(interval) * step;
}

// A family whose value is false but no empty list (None, 0, "") is skipped as
// an empty list is, but it is more likely a value that was never filled in
// than a family left out on purpose: a UserWarning names it.
void warn_skipped_family(const Path& here, py::handle v) {
    if ((PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) && py::len(v) == 0) return;
    const std::string text = here.text() + " = " + shown(v) +
                             " requests no feature: the family is skipped (write [] to leave it out, or a list of "
                             "parameter lists to run it)";
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw py::error_already_set();
}

// The feature request: family name -> list of parameter lists. A family whose
// list is false is skipped whatever its name, as the dispatch skips it.
void check_request(const Path& at, py::handle features) {
    if (!PyDict_Check(features.ptr())) fail(PyExc_TypeError, at, "a dictionary of family name -> parameter lists", features);
    py::object calculator = pv::sub("feature").attr("PYFeatureCalculator");
    for (const auto& item : pv::ops::dict_items(features)) {
        const Path here = at.key(item.first);
        if (is_false(here, item.second, "a list of parameter lists")) {
            warn_skipped_family(here, item.second);
            continue;
        }
        if (!PyUnicode_Check(item.first.ptr())) fail(PyExc_TypeError, at, "keyed by family names (texts)", item.first);
        // a family's name is UTF-8 text, as every name of the table calculator is
        const std::string name =
            pv::ops::utf8(item.first, "a key of " + at.text(), "name one of the known families: " + known_families());
        const fam::Family* f = fam::find_family(name);
        // a family a caller added to the table calculator is taken as it is
        if (!f) {
            if (pv::errors::has_attr(calculator, family_method(item.first, py::str("features")))) continue;
            PyErr_SetString(PyExc_ValueError, (at.text() + " names the unknown family " + shown(item.first) +
                                                   "; known families: " + known_families())
                                                      .c_str());
            throw py::error_already_set();
        }
        if (!PyList_Check(item.second.ptr()) && !PyTuple_Check(item.second.ptr()))
            fail(PyExc_TypeError, here, "a list of parameter lists", item.second);
        std::size_t required = 0;
        std::string names;
        for (const fam::Param& p : f->params) {
            if (p.dflt != fam::Default::Empty) ++required;
            names += (names.empty() ? "" : ", ") + std::string(p.name);
        }
        const std::string form = "a list of the parameters [" + names + "]";
        std::size_t i = 0;
        for (py::handle args : item.second) {
            const Path one = here.index(i++);
            if (!PyList_Check(args.ptr()) && !PyTuple_Check(args.ptr())) fail(PyExc_TypeError, one, form, args);
            const std::size_t n = py::len(args);
            if (n < required || n > f->params.size()) fail(PyExc_ValueError, one, form, args);
            const double bar = merged_bar(one, *f, args);
            std::size_t k = 0;
            for (py::handle v : args) {
                check_param(one.index(k), f->params[k], v, bar);
                ++k;
            }
        }
    }
}

const Dict kSelector{
    "feature_params.selector",
    "feature.FeatureCalculator.select_features",
    {{"method", choice({"keep", "drop"}, OrFalse, "only support keep and drop"),
      {.meaning = "which way the patterns select",
       .allowed = "\"keep\" (keep keys containing any pattern), \"drop\" (drop them), or a false value (keep all); "
                  "anything else fails with \"only support keep and drop\"",
       .example = "`\"drop\"`"}},
     {"patterns", list_of(text("a text"), "a list of texts", true),
      {.meaning = "plain substrings of the feature key, case-sensitive (read whatever the method)",
       .type = "list of text",
       .allowed = "a list (a single text is refused: it would be read letter by letter)",
       .example = "`[\"vwap_diff\"]`"}}}};

void check_validating(const Path& at, py::handle v) {
    flag().check(at, v);
    if (!truth(v)) return;
    py::object spec = py::module_::import("importlib.util").attr("find_spec")("hqe");
    if (spec.is_none()) {
        PyErr_SetString(PyExc_ImportError,
                        (at.text() + " is " + shown(v) +
                         " but the expression engine package hqe is not installed: install hqe to validate the "
                         "features with it, or set it to False")
                            .c_str());
        throw py::error_already_set();
    }
}

// A "drop" pattern that is in none of the request's feature keys drops nothing:
// most likely a misspelt one, which would leave the features it meant in the
// run without a word. A UserWarning names each such pattern.
void warn_idle_drops(const Path& at, const py::object& keys, py::handle selector) {
    py::object method = pv::ops::getitem(selector, "method");
    if (!PyUnicode_Check(method.ptr()) || !pv::ops::equals(method, "drop")) return;
    py::object patterns = pv::ops::getitem(selector, "patterns");
    std::size_t i = 0;
    for (py::handle pattern : patterns) {
        const Path here = at.key("patterns").index(i++);
        bool hit = false;
        for (py::handle key : keys) hit = hit || pv::ops::contains(key, pattern);
        if (hit) continue;
        const std::string text = here.text() + " = " + shown(pattern) + " is in none of the " +
                                 std::to_string(py::len(keys)) + " features of the request (such as " +
                                 shown(py::list(keys)[0]) + "): the \"drop\" selector drops nothing by it";
        if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw py::error_already_set();
    }
}

// A selector that keeps none of the requested features: the stage then gives
// the basic features alone, but a dataset run would end without feature
// columns and without rows. The keys are known before any data (the look-back
// form writes every key of a request); a family a caller added has no declared
// keys, so a request naming one is left to the run.
void check_selection(const Path& at, const Values& v) {
    py::handle features = v["features"];
    bool any = false;
    for (const auto& item : pv::ops::dict_items(features)) {
        if (!truth(item.second)) continue;
        if (!fam::find_family(pv::ops::str_text(item.first))) return;
        any = true;
    }
    if (!any) return;
    py::object feature = pv::sub("feature");
    py::dict all_kept;
    all_kept["method"] = py::str("");
    all_kept["patterns"] = py::list();
    py::object keys = feature.attr("LookBackCalculator")(0).attr("process_features")(py::dict(), features, all_kept);
    if (py::len(keys) == 0) return;
    py::handle selector = v["selector"];
    warn_idle_drops(at.key("selector"), keys, selector);
    py::object kept = feature.attr("FeatureCalculator").attr("select_features")(keys, selector);
    if (py::len(kept) > 0) return;
    fail(PyExc_ValueError, at.key("selector"),
         "a selector that keeps at least one of the " + std::to_string(py::len(keys)) +
             " features of the request (such as " + shown(py::list(keys)[0]) + ")",
         v["selector"]);
}

const Schema<FeatureParams> kFeatureParams{
    "feature_params",
    "feature.add_features",
    {{{"features", custom("dictionary: family name -> list of parameter lists", "", check_request),
       {.meaning = "the feature request: which families run, in this order, each once per parameter list",
        .allowed = "family names below; each parameter list holds the family's parameters in their order (trailing "
                   "parameters with a default may be left out); an empty list skips the family (another false value, "
                   "None, too, with a UserWarning naming it)",
        .example = "`{\"ohlcv\": [[1, 60, \"Binance_LinearSwap\"]]}`"}},
      &FeatureParams::features},
     {{"selector", mapping(kSelector),
       {.meaning = "which of the computed feature keys are kept",
        .type = "dictionary `{\"method\": ..., \"patterns\": [...]}`",
        .allowed = "\"method\": \"keep\" (keep keys containing any pattern), \"drop\" (drop them), or a false value "
                   "(keep all); any other value fails with \"only support keep and drop\"; \"patterns\": a list of "
                   "plain substrings of the feature key, case-sensitive; both keys required",
        .example = "`{\"method\": \"drop\", \"patterns\": [\"vwap_diff\"]}`"}},
      &FeatureParams::selector},
     {{"is_validating", custom("flag", "", check_validating),
       {.meaning = "also compute the features with the expression engine and keep its tables",
        .allowed = "`True` (needs the optional engine package `hqe`: without it the stage raises ImportError), "
                   "`False`",
        .example = "`False`"}},
      &FeatureParams::is_validating},
     {{"date", any("text"), {.hidden = true}}, &FeatureParams::date}},
    {{"a selector keeps at least one of the features the request makes (when it makes any); a \"drop\" pattern "
      "in none of them is named by a UserWarning",
      check_selection, true}}};

}  // namespace

py::str family_method(py::handle family, py::handle suffix) {
    py::object name = py::str("add_");
    for (const py::object& part : {pv::ops::steal(PyObject_Str(family.ptr())), py::object(py::str("_")),
                                   pv::ops::steal(PyObject_Str(suffix.ptr()))})
        name = pv::ops::steal(PyUnicode_Concat(name.ptr(), part.ptr()));
    return py::reinterpret_borrow<py::str>(name);
}

std::string known_families() {
    std::vector<std::string> names = fam::family_names();
    std::sort(names.begin(), names.end());
    return joined(names);
}

void check_exchange_market(const Path& at, py::handle v) {
    const std::vector<std::string>&ex = pv::markets::exchanges(), &mk = pv::markets::markets();
    const std::string must = exchange_market_text();
    if (!PyUnicode_Check(v.ptr())) fail(PyExc_TypeError, at, must, v);
    const std::string s = pv::ops::utf8(v, at.text(), "use one of " + must);
    const auto cut = s.find('_');
    if (cut == std::string::npos || s.find('_', cut + 1) != std::string::npos) fail(PyExc_ValueError, at, must, v);
    const std::string e = s.substr(0, cut), m = s.substr(cut + 1);
    if (std::find(ex.begin(), ex.end(), e) == ex.end() || std::find(mk.begin(), mk.end(), m) == mk.end())
        fail(PyExc_ValueError, at, must, v);
}

std::vector<MarketUse> request_markets(py::handle features) {
    std::vector<MarketUse> out;
    const Path at = Path("feature_params").key("features");
    for (const auto& item : pv::ops::dict_items(features)) {
        if (!truth(item.second) || !PyUnicode_Check(item.first.ptr())) continue;
        const fam::Family* f = fam::find_family(pv::ops::str_text(item.first));
        if (!f) continue;
        std::size_t i = 0;
        for (py::handle args : item.second) {
            const Path one = at.key(item.first).index(i++);
            std::size_t k = 0;
            for (py::handle v : args) {
                const fam::Param& p = f->params[k];
                if ((p.kind == fam::Kind::Market || (p.kind == fam::Kind::RefMarket && truth(v))))
                    out.push_back({one.index(k), py::reinterpret_borrow<py::object>(v)});
                ++k;
            }
        }
    }
    return out;
}

FeatureParams bind(py::handle params) { return kFeatureParams.bind(params); }

}  // namespace pv::feature_params
