// Small helpers shared by the glue files of the dataset pipeline: item access
// with the container's own errors, copies of entries, and the stop flag that
// the driver raises to end a progress thread when a run fails.
#pragma once

#include "py/api.hpp"
#include "py/ops.hpp"

#include <string>

namespace pv::parallel {

using namespace pv::ops;

// {**obj}: a new plain dictionary from any mapping, with the interpreter's own
// error for anything else.
inline py::dict unpack_mapping(py::handle obj) {
    py::dict out;
    if (PyDict_Update(out.ptr(), obj.ptr()) < 0) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            throw py::type_error(std::string("'") + Py_TYPE(obj.ptr())->tp_name + "' object is not a mapping");
        }
        throw py::error_already_set();
    }
    return out;
}

// A day whose long table has no rows carries, in the table's `attrs` under
// this key, where its cells went (daily.cpp): a dictionary of counts that the
// driver takes off again before it joins the days, to name the cause of a run
// or a date without rows.
inline constexpr const char* kRowsByStage = "parvane_rows_by_stage";

// Every day's long table carries under this key how much of the day its
// labels cover (daily.cpp): the day's rows, and per symbol those with a price
// and per label key those with a price and a label. The driver takes it off
// before the join and names the symbols whose labels come out almost empty.
inline constexpr const char* kLabelCover = "parvane_label_cover";

inline py::object current_time(bool is_log) {
    return pv::sub("tools").attr("get_current_time")(py::bool_(is_log));
}

// Whether `e` is what a proxy of the shared-state service raises once the
// service has gone (killed, say): the connection to it ended (EOFError) or
// could not be made or used (an OSError: the socket refused, removed, reset).
inline bool lost_connection(const py::error_already_set& e) {
    return e.matches(PyExc_EOFError) || e.matches(PyExc_OSError);
}

// The stop flag of a progress thread, keyed by the identity of its event. Used
// with the interpreter lock held. A stop given the count of dates `through`
// (a run that ended with them done) has the thread show the lines up to that
// count first, from what it knows: once stopped, a thread never asks the
// run's shared objects again (the run gives them back as it ends).
void request_progress_stop(py::handle event, long long through = -1);
void clear_progress_stop(py::handle event);
bool progress_stop_requested(py::handle event);
// Whether the thread of `event` is printing a line now (standard output may
// block: a pipe read late, a paused terminal).
bool progress_printing(py::handle event);

}  // namespace pv::parallel
