// The warnings of a run's dates reach its caller as a one-job run gives them,
// whatever runs the dates (warnings.cpp).
//
// A one-job run issues each date's warnings in the calling process, one date
// after the other, under the caller's filters (and its catch_warnings). A
// date run in a worker process would issue them under the worker's filters,
// on the worker's standard error, and a date run in a pool thread would issue
// them under the caller's filters but in whatever order the threads happen to
// run, registering them as shown before the caller's code saw them. So a date
// run anywhere but in the caller's own sequence records its warnings instead
// (`DateWarnings`, around the date's task), every one of them, carries the
// records back with its result, and the run issues them in the calling
// process once the pool is done, date by date in the dates' order
// (`reissue_warnings`): each at the place it was issued from (file, line,
// module), against that module's registry in the calling process, so the
// caller's filters decide as they decide for a one-job run.
#pragma once

#include "py/api.hpp"

namespace pv::parallel {

// While one lives, every warning issued on this thread is recorded rather than
// shown: before the process's filters (an "always" filter placed first that
// matches only a thread that records), so none is lost to a worker's "once per
// place" registry or filters, and none is shown there. Other threads'
// warnings go on as they would. Code of the date that takes its warnings
// itself (its own catch_warnings(record=True), or a showwarning of its own)
// gets them as in a one-job run: a warning is recorded only while the
// functions the machinery shows warnings through are those the record began
// with. Records nest (an inner one takes the warnings while it lives). Made
// and ended with the interpreter lock held.
class DateWarnings {
public:
    // `in_process`: the records stay in this process (a pool thread's), so
    // each also keeps the warning itself, issued again as it was.
    explicit DateWarnings(bool in_process = false);
    ~DateWarnings();
    DateWarnings(const DateWarnings&) = delete;
    DateWarnings& operator=(const DateWarnings&) = delete;

    // The warnings recorded so far, in their order: tuples (text, the category
    // and its bases up to Warning as (module, qualified name) pairs, file,
    // line, module, the warning itself or None), plain but for the last, which
    // is None unless the records stay in this process: they pickle in any
    // process.
    py::list records() const { return list_; }

private:
    py::list list_;
    bool in_process_;
    py::object showwarning_, show_impl_;  // warnings.showwarning and _showwarnmsg_impl as the record began
    PyObject* previous_;
    bool previous_in_process_;
    PyObject *previous_showwarning_, *previous_show_impl_;
};

// Issues recorded warnings in this process, in their order, each through the
// warnings machinery as it was issued where it was recorded. A category this
// process cannot find (a class no module of it holds) is issued as the
// nearest of its bases it has, its text then led by the category's name.
// A filter of the caller's that turns a warning into an error raises it here.
void reissue_warnings(py::handle records);

}  // namespace pv::parallel
