// Settings whose values have a range of meaning, read through one check at
// every use (Constants may change between calls, and in each worker): a value
// outside it is named as the setting, where it would otherwise fail far from
// it or, worse, change every result without a word.
#pragma once

#include "py/api.hpp"
#include "py/schema.hpp"

#include <string>

namespace pv::settings {

// Constants.ROLLING_WINDOW_NAN_LIMIT: the share of a rolling window's bars that
// may be missing, from 0 up to 1 (not 1 itself). A window then needs
// ceil(n x (1 - limit)) bars with a value: a negative share asks for more bars
// than the window has and empties every windowed feature, a share of 1 or more
// asks for none, which the windows cannot compute.
inline double rolling_window_nan_limit() {
    py::object limit = pv::constants().attr("ROLLING_WINDOW_NAN_LIMIT");
    pv::schema::number("a share of a rolling window's bars that may be missing (0.1 for 10 %)",
                       {.lo = 0, .hi = 1, .hi_open = true})
        .check(pv::schema::Path("Constants.ROLLING_WINDOW_NAN_LIMIT"), limit);
    return pv::ops::as_double(limit);
}

// One of the settings that name a raw column by its bare name
// (Constants.PRICE_SOURCE, MOVE_SOURCE, FUNDING_TIME_SOURCE): a text, which
// the column's name is joined from.
inline py::object source_setting(const char* name) {
    py::object value = pv::constants().attr(name);
    pv::schema::text("a text, the bare name of a raw column (such as \"mclose\")")
        .check(pv::schema::Path(std::string("Constants.") + name), value);
    return value;
}

}  // namespace pv::settings
