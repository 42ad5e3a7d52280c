// How a pool run hands its dates to the workers and how each date's result
// comes back (dispatch.cpp).
//
// Every task of the pool is a slot for one date, not a given date: the
// worker that takes a task claims the date it runs in the run's claims file,
// its next consecutive date where that is still free, so that the day blocks
// it keeps serve that date's window. A worker's first date is the start of an
// even share of the dates; a worker whose share is done takes a share no one
// has begun, else the middle of a long run of dates nobody has claimed, else a
// date of a worker plainly slower than itself (see claim in dispatch.cpp). So
// the dates are handed out as the workers free up, and each raw file is still
// read about once.
//
// A date's result leaves its worker as it ends, with the warnings the date
// gave (recorded, not shown: run/warnings.hpp): pickled into a file beside
// the claims file named by the claims file and the date's position, or, where
// that folder has no room, into the run's own folder on disk, and the task
// returns only where it stored it (a few numbers, which the pool's pipe takes
// in one write), or None where no date was left for it (a pool gets a slot
// more per worker but one). A result never travels through the pipe: where no
// folder takes it, the date fails. The owner loads the files in the order of
// the dates once the pool is done. A date that fails stores its exception the
// same way, and from then on no worker claims a date: the dates already begun
// end, and the run raises the failure of the earliest failed date in the
// caller's order among those that ran, whichever worker finished first. The
// dates' warnings are issued in the owner as the files are read, date by date,
// up to the date whose error the run raises.
#pragma once

#include "py/api.hpp"

#include <atomic>
#include <memory>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace pv::parallel {

// A pool run's claims file in `folder` (a folder of this process's, made
// private): made exclusively, sized for `dates` dates over `workers` workers.
// Returns its path, or None where none could be made (`why` then names the
// folder and the error). `folder` is a text, taken as os.fsencode gives it;
// the path comes back as os.fsdecode gives it.
py::object new_date_claims(py::handle folder, std::size_t dates, std::size_t workers, std::string& why);

// The daily results of a pool run of `dates` dates from the tasks' returns
// (`returns`, one per task), in the order of the dates: each date's stored
// file, beside `claims` (as the file system takes it) or in the run's own
// folder `spare`, is read (only a regular file of this user, never through a
// link) and removed, and the date's warnings issued here. When a date failed,
// the earliest failed one's exception is raised, after the warnings of the
// dates before it that ran and its own; one whose result no folder took is an
// OSError naming the folders and the room they lacked.
py::list collect_results(const py::list& returns, const std::string& claims, py::handle spare, std::size_t dates,
                         const py::list& date_texts);

// The dates of a pool run's claims file that a worker has claimed and not yet
// stored the result of, as (the worker's process id, the date's position):
// what a worker that ended during the run was at. Empty where the file cannot
// be read as the run's.
std::vector<std::pair<long long, std::size_t>> unstored_dates(const std::string& claims, std::size_t dates) noexcept;

// The run's stray result files and its claims file in `folder` (a date of a
// run that failed meanwhile), removed at the end of each pool run.
void remove_stored_results(py::handle folder) noexcept;

py::object run_date_function();

// The tasks of a pool of threads in this process (a backend of threads), which
// share no claims file: `task` wrapped so that, once a date has failed, the
// tasks not yet begun return at once without running theirs, a failure is
// returned marked with `marker` rather than raised (the pool would raise the
// first to fail in time), and each date's warnings are recorded and returned
// with it, weighed by the caller's `filters` (run/warnings.hpp, `caller_filters`).
// `results_in_order` then issues the dates'
// warnings in the dates' order and raises the earliest failed date's error in
// the caller's order among the dates that ran (after its warnings and those
// of the dates before it), or gives the results back.
// A run that ends before its tasks (an interrupt, which the pool meets while
// its threads still run their dates) calls `leave()` before its error leaves
// it: no task begins a date after it, and the dates still running are left
// to finish with no warning of theirs shown (`leave_dates`).
struct StoppingTasks {
    py::object task, marker;
    std::shared_ptr<std::atomic<bool>> failed;
    std::shared_ptr<bool> left;
    void leave() noexcept;
};
StoppingTasks stop_on_failure(py::object task, py::object filters);
py::list results_in_order(const py::list& returns, py::handle marker);

}  // namespace pv::parallel
