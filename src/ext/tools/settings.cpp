#include "tools/settings.hpp"

#include "_ext/function.hpp"
#include "py/errors.hpp"
#include "py/ops.hpp"

#include <initializer_list>

namespace pv::tools {

namespace {

void fill_settings(py::dict& cns) {
    auto strs = [](std::initializer_list<const char*> xs) {
        py::list l;
        for (const char* x : xs) l.append(py::str(x));
        return l;
    };
    cns["INDEX_NAME"] = py::str("ts");
    cns["RAW_TRADE_FEATURES"] = strs({"open", "high", "low", "close", "bc", "sc", "bq", "sq", "bpq", "spq"});
    cns["RAW_BBO_FEATURES"] = strs({"mopen", "mhigh", "mlow", "mclose", "bid_p", "ask_p", "bid_q", "ask_q",
                                    "bid_idq", "ask_idq", "mc", "bbo_mid_move"});
    cns["RAW_ORDERBOOK_FEATURES"] = strs({"bid_l5_q", "ask_l5_q", "bid_l15_q", "ask_l15_q", "bid_l25_q",
                                          "ask_l25_q", "bid_l5_pq", "ask_l5_pq", "bid_l15_pq", "ask_l15_pq",
                                          "bid_l25_pq", "ask_l25_pq"});
    cns["RAW_FUNDING_FEATURES"] = strs({"funding_rate", "funding_time_sec"});
    cns["RAW_INDEX_FEATURES"] = strs({"index_price"});
    cns["PRICE_SOURCE"] = py::str("mclose");
    cns["MOVE_SOURCE"] = py::str("bbo_mid_move");
    cns["FUNDING_TIME_SOURCE"] = py::str("funding_time_sec");
    cns["DUMP_TIME_INTERVAL"] = py::int_(10);
    cns["ROLLING_WINDOW_NAN_LIMIT"] = py::float_(0.1);
    cns["FEATURE_NAN_LIMIT"] = py::float_(0.05);
    cns["DATES"] = py::list();
}

// The namespace the class was made from; never freed, so nothing is released
// after the interpreter has gone.
py::dict* g_namespace = nullptr;

bool dunder(const std::string& name) {
    return name.size() > 4 && name.compare(0, 2, "__") == 0 && name.compare(name.size() - 2, 2, "__") == 0;
}

// The class's own names other than the interpreter's (dunder) ones, in order.
std::vector<py::object> own_names(py::handle mapping) {
    std::vector<py::object> out;
    for (py::handle key : py::iter(mapping))
        if (!PyUnicode_Check(key.ptr()) || !dunder(pv::ops::str_text(key)))
            out.push_back(py::reinterpret_borrow<py::object>(key));
    return out;
}

}  // namespace

void add_settings(py::dict& cns) {
    fill_settings(cns);
    if (!g_namespace) g_namespace = new py::dict();
    *g_namespace = cns;
}

const std::vector<std::string>& setting_names() {
    static const std::vector<std::string> names = [] {
        py::dict cns;
        fill_settings(cns);
        std::vector<std::string> out;
        for (auto item : cns) out.push_back(item.first.cast<std::string>());
        return out;
    }();
    return names;
}

void reset_settings() {
    // the class is the one its own operations were made for
    PyObject* set = g_namespace ? PyDict_GetItemString(g_namespace->ptr(), "set") : nullptr;
    py::object f = set ? py::reinterpret_steal<py::object>(PyObject_GetAttrString(set, "__func__")) : py::object();
    if (!f) pv::errors::clear_ordinary();
    if (!f || Py_TYPE(f.ptr()) != &pv::FunctionType ||
        !reinterpret_cast<pv::FunctionObject*>(f.ptr())->defining_class)
        throw py::import_error("the settings class of parvane._ext was never built");
    py::handle cls(reinterpret_cast<pv::FunctionObject*>(f.ptr())->defining_class);
    py::dict fresh;
    fill_settings(fresh);
    for (auto item : *g_namespace)
        if (!fresh.contains(item.first) && !dunder(pv::ops::str_text(item.first)))
            fresh[item.first] = item.second;  // the class's operations, as the module made them
    const std::vector<py::object> wanted = own_names(fresh);
    // the mapping proxy of the class's own names, read again after each change
    auto current = [&] { return own_names(cls.attr("__dict__")); };
    std::vector<py::object> now = current();
    bool same_names = now.size() == wanted.size();
    for (std::size_t i = 0; same_names && i < now.size(); ++i) {
        const int eq = PyObject_RichCompareBool(now[i].ptr(), wanted[i].ptr(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        same_names = eq != 0;
    }
    // a name added, or one removed, changes the order of the class's names: all
    // of them go and come back in the fresh order
    if (!same_names)
        for (const py::object& name : now)
            if (PyObject_DelAttr(cls.ptr(), name.ptr()) != 0) throw py::error_already_set();
    for (const py::object& name : wanted)
        if (PyObject_SetAttr(cls.ptr(), name.ptr(), fresh[name].ptr()) != 0) throw py::error_already_set();
}

}  // namespace pv::tools
