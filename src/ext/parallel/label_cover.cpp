// The label-cover warning of a dataset run: the per-symbol counts the days
// send (daily.cpp) summed, and the symbols whose labels came out almost empty
// named with their own cause.
#include "parallel/label_cover.hpp"

#include "parallel/common.hpp"
#include "py/schema.hpp"

#include <cstdio>
#include <string>

namespace pv::parallel {

namespace {

// A label column with a value on fewer than this share of a symbol's rows with
// a price is named: training would learn only from the rows whose target could
// be reached, and the sampler drops the others without a word. A clean run's
// labels cover almost every such row (the last minutes of the last day excepted).
constexpr double kSparseLabelShare = 0.5;

// At most this many symbols are named one by one; the rest are counted.
constexpr std::size_t kSymbolsNamed = 10;

// The return type of the run's label request, when the caller's dictionary
// gives one as a text; empty otherwise (a run of replaced stages may read none).
std::string return_type_of(py::handle return_params) {
    PyObject* found = PyMapping_Check(return_params.ptr())
                          ? PyObject_GetItem(return_params.ptr(), py::str("return_type").ptr())
                          : nullptr;
    if (!found) pv::errors::clear_ordinary();
    py::object value = py::reinterpret_steal<py::object>(found ? found : Py_NewRef(Py_None));
    return PyUnicode_Check(value.ptr()) ? pv::ops::str_text(value) : std::string();
}

std::string percent_text(double share) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f %%", 100.0 * share);
    return buf;
}

double share_of(long long part, long long whole) {
    return whole > 0 ? static_cast<double>(part) / static_cast<double>(whole) : 1.0;
}

// The symbols the long table's "symbol" level holds; None when the table has
// no such level (a table of replaced stages): then no symbol is said to have left it.
py::object symbols_in(py::handle full_features_df) {
    try {
        return py::module_::import("builtins")
            .attr("set")(full_features_df.attr("index").attr("unique")(py::arg("level") = "symbol"));
    } catch (py::error_already_set& e) {
        pv::errors::only_ordinary(e);
        return py::none();
    }
}

}  // namespace

std::size_t LabelCover::column_at(py::handle column) {
    for (std::size_t k = 0; k < columns_.size(); ++k)
        if (equals(columns_[k], column)) return k;
    columns_.push_back(py::reinterpret_borrow<py::object>(column));
    for (Symbol& s : symbols_) s.labelled.push_back(0);
    return columns_.size() - 1;
}

std::size_t LabelCover::symbol_at(py::handle name) {
    PyObject* at = PyDict_GetItemWithError(position_.ptr(), name.ptr());
    if (at) return PyLong_AsSize_t(at);
    if (PyErr_Occurred()) throw py::error_already_set();
    position_[name] = py::int_(symbols_.size());
    symbols_.push_back({py::reinterpret_borrow<py::object>(name), 0, 0, std::vector<long long>(columns_.size(), 0)});
    return symbols_.size() - 1;
}

void LabelCover::add(py::handle counts) {
    if (!PyDict_Check(counts.ptr())) return;
    const long long rows = getitem(counts, "rows").cast<long long>();
    const py::list names = getitem(counts, "symbols");
    const py::list priced = getitem(counts, "priced");
    std::vector<std::size_t> at;
    for (py::handle name : names) at.push_back(symbol_at(name));
    for (std::size_t i = 0; i < at.size(); ++i) {
        symbols_[at[i]].cells += rows;
        symbols_[at[i]].priced += priced[i].cast<long long>();
    }
    for (const auto& item : pv::ops::dict_items(getitem(counts, "labels"))) {
        const std::size_t k = column_at(item.first);
        const py::list labelled = py::reinterpret_borrow<py::list>(item.second);
        for (std::size_t i = 0; i < at.size(); ++i) symbols_[at[i]].labelled[k] += labelled[i].cast<long long>();
    }
}

void LabelCover::warn(py::handle return_params, py::handle full_features_df) const {
    long long priced = 0;
    std::vector<long long> labelled(columns_.size(), 0);
    std::vector<const Symbol*> low;
    for (const Symbol& s : symbols_) {
        priced += s.priced;
        bool sparse = false;
        for (std::size_t k = 0; k < columns_.size(); ++k) {
            labelled[k] += s.labelled[k];
            sparse = sparse || (s.priced > 0 && share_of(s.labelled[k], s.priced) < kSparseLabelShare);
        }
        if (sparse) low.push_back(&s);
    }
    if (low.empty()) return;

    std::string overall;
    for (std::size_t k = 0; k < columns_.size(); ++k)
        if (share_of(labelled[k], priced) < kSparseLabelShare)
            overall += (overall.empty() ? "" : ", ") + pv::schema::shown(columns_[k]) + " (" +
                       percent_text(share_of(labelled[k], priced)) + ")";
    std::string text = "label columns with a value on fewer than " + percent_text(kSparseLabelShare) + " of the ";
    text += overall.empty() ? "rows with a price of some symbols over the run's days, by symbol, each with its own cause:"
                            : std::to_string(priced) + " (ts, symbol) rows of the run's days with a price: " + overall +
                                  ". By symbol, each with its own cause:";

    const py::object present = symbols_in(full_features_df);
    const std::string price_source =
        pv::ops::str_text(py::repr(pv::sub("tools").attr("Constants").attr("PRICE_SOURCE")));
    bool any_gaps = false, any_whole = false;
    for (std::size_t i = 0; i < low.size(); ++i) {
        const Symbol& s = *low[i];
        const long long missing = s.cells - s.priced;
        any_gaps = any_gaps || missing > 0;
        any_whole = any_whole || missing == 0;
        if (i >= kSymbolsNamed) continue;
        std::string columns;
        for (std::size_t k = 0; k < columns_.size(); ++k)
            if (share_of(s.labelled[k], s.priced) < kSparseLabelShare)
                columns += (columns.empty() ? "" : ", ") + pv::schema::shown(columns_[k]) + " (" +
                           percent_text(share_of(s.labelled[k], s.priced)) + ")";
        text += "\n  " + pv::schema::shown(s.name) + ": " + columns + " of its " + std::to_string(s.priced) +
                " rows with a price; ";
        if (missing > 0)
            text += "its price path has gaps: \"price\" (the raw column Constants.PRICE_SOURCE, " + price_source +
                    ") is missing on " + std::to_string(missing) + " of its " + std::to_string(s.cells) +
                    " rows of the days it is priced on (" + percent_text(share_of(missing, s.cells)) + ")";
        else
            text += "its price path has no gaps, so its targets likely lie beyond the loaded data";
        if (!present.is_none() && !contains(present, s.name)) text += "; no row of it is left in the table";
    }
    if (low.size() > kSymbolsNamed)
        text += "\n  and " + std::to_string(low.size() - kSymbolsNamed) + " more symbols";
    text += "\n";

    const std::string type = return_type_of(return_params);
    const bool along_path = type == "barrier" || type == "range" || type == "duration";
    if (any_gaps)
        text += along_path ? "A " + type + " label needs a price on every bar from its row to its target: a target "
                             "beyond a bar without a price is pulled back before that bar, and a row whose horizon "
                             "then falls short of \"horizon_limits\" gets no label. Such a label needs bar files "
                             "with a price on every bar. "
                           : "A row whose target has no price gets no label. ";
    if (any_whole)
        text += "A target beyond the loaded data gets no label: a longer \"look_ahead_days\" or a shorter horizon "
                "reaches it (the run's data issues name each \"DataInsufficientWarning\"). ";
    text += "The sampler takes no row without a label when \"is_invalid_skipped\" is true.";
    if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw py::error_already_set();
}

}  // namespace pv::parallel
