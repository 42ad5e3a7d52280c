// The book columns of one side ("bid", "ask") at a requested level, as the
// order-book families read them: level 1 is the best bid and offer, whose
// notional is price x quantity (price read first); any other level L reads
// the depth columns of level L. `current` picks the current bars' table of
// the input, otherwise the completed merged bars'.
#pragma once

#include "feature/family.hpp"
#include "feature/frame.hpp"

#include <string>

namespace pv::feature::family::book {

inline bool is_best_level(py::handle level) {
    const int eq = PyObject_RichCompareBool(level.ptr(), py::int_(1).ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq == 1;
}

inline X read(Builder& b, const std::string& raw, bool current) { return current ? b.current(raw) : b.merged(raw); }

inline X quantity(Builder& b, py::handle level, const char* side, bool current) {
    const std::string s(side);
    return read(b, is_best_level(level) ? s + "_q" : s + "_l" + pv::ops::str_text(level) + "_q", current);
}

inline X notional(Builder& b, py::handle level, const char* side, bool current) {
    const std::string s(side);
    if (!is_best_level(level)) return read(b, s + "_l" + pv::ops::str_text(level) + "_pq", current);
    X p = read(b, s + "_p", current);
    return p * read(b, s + "_q", current);
}

}  // namespace pv::feature::family::book
