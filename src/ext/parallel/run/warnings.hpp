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
// (`DateWarnings`, around the date's task), carries the records back with its
// result, and the run issues them in the calling process once the pool is
// done, date by date in the dates' order (`reissue_warnings`): each at the
// place it was issued from (file, line, module), against that module's
// registry in the calling process, so the caller's filters decide as they
// decide for a one-job run.
//
// What the caller's filters would drop costs the date no more than it costs a
// one-job run: the date weighs its warnings by the caller's filters, taken as
// the run begins (`caller_filters`), and keeps only those the caller may show.
// A warning they ignore is ignored where it is issued; one they show only once
// per place is kept once per place until the date's own work makes the
// interpreter forget what was shown (its table library changes the filters
// many times a date); one they turn into an error raises where it is issued,
// as in a one-job run. The records mark where the date forgot, so the caller
// forgets there too, and repeats in a row travel as one record and a count.
#pragma once

#include "py/api.hpp"

#include <memory>

namespace pv::parallel {

// The calling process's warnings filters (warnings.filters, warnings.
// defaultaction) as a plain value that pickles in any process: each filter's
// action, its message and module patterns (an exact text, or a regular
// expression's text and flags), its category by module and qualified name,
// and its line. A pattern of another kind is carried as "not known": a date
// keeps every warning it may match, and the caller's filters decide.
py::object caller_filters();

// While one lives, the warnings issued on this thread are recorded rather
// than shown: before the process's filters, so none is lost to a worker's
// "once per place" registry or filters, and none is shown there. Other
// threads' warnings go on as they would. The warnings `filters` (the
// caller's, `caller_filters()`; None: not known) would ignore are ignored,
// those they would not show again are not kept, and those they turn into an
// error raise; the others are recorded. Code of the date that takes its
// warnings itself (its own catch_warnings(record=True), or a showwarning of
// its own) gets them as in a one-job run: a warning is recorded only while the
// functions the machinery shows warnings through are those the record began
// with. The filters the date's own code adds weigh its warnings first, as in
// a one-job run, and no other date's, even where dates share the process's
// filters (pool threads). Records nest (an inner one takes the warnings while
// it lives). Made and ended with the interpreter lock held.
class DateWarnings {
public:
    // `in_process`: the records stay in this process (a pool thread's), so
    // each also keeps the warning itself, issued again as it was. `left`: set
    // by `leave_dates` once the run has left the date running (a nested
    // record takes its outer one's).
    explicit DateWarnings(py::handle filters, bool in_process = false, std::shared_ptr<const bool> left = nullptr);
    ~DateWarnings();
    DateWarnings(const DateWarnings&) = delete;
    DateWarnings& operator=(const DateWarnings&) = delete;

    // The warnings recorded so far, in their order: lists [text, the category
    // and its bases up to Warning as (module, qualified name) pairs, file,
    // line, module, the warning itself or None, how many times in a row,
    // whether the date's own filters showed it], each None between them where
    // the date's work made the interpreter forget what was shown. Plain but
    // for the sixth item, which is None unless the records stay in this
    // process: they pickle in any process.
    py::list records();

    struct State;  // the record's weighing and list (warnings.cpp)

private:
    std::unique_ptr<State> state_;
};

// A run that ends while dates of its pool threads still run (an interrupt:
// the pool cannot stop its threads) leaves them running, their records marked
// by `left`. Called before the run's error leaves it: the caller gets its own
// filters back at once (the same list, without the recording filters and the
// dates' entries), and from then on a left date's warnings are neither shown
// nor recorded (what the machinery registered of them as shown is forgotten),
// and its own changes of the filters (a catch_warnings begun before and ended
// after its caller's, a simplefilter) are undone as they are made, so the
// caller's filters stay its own while the date finishes. The hooks on the
// machinery's show and forget functions go once the last record ends.
void leave_dates(const std::shared_ptr<bool>& left) noexcept;

// Issues recorded warnings in this process, in their order, each through the
// warnings machinery as it was issued where it was recorded, as many times as
// it came in a row, forgetting what was shown where the date forgot. A
// category this process cannot find (a class no module of it holds) is issued
// as the nearest of its bases it has, its text then led by the category's
// name. A filter of the caller's that turns a warning into an error raises it
// here.
void reissue_warnings(py::handle records);

}  // namespace pv::parallel
