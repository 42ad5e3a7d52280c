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
// A date's result leaves its worker as it ends: pickled into a file of the
// run's folder named by the claims file and the date's position, and the task
// returns only (position, failed), or None where no date was left for it (a
// pool gets a slot more per worker but one). The owner loads the files in the order of
// the dates once the pool is done. A date that fails stores its exception the
// same way and no worker claims a later date: the run raises the failure of
// the earliest date in the caller's order, whichever worker finished first.
#pragma once

#include "py/api.hpp"

#include <cstddef>
#include <string>

namespace pv::parallel {

// A pool run's claims file in `folder` (a folder of this process's, made
// private): made exclusively, sized for `dates` dates over `workers` workers.
// Returns its path, or None where none could be made (the run then sends one
// task per date with its results through the pool).
py::object new_date_claims(py::handle folder, std::size_t dates, std::size_t workers);

// The daily results of a pool run of `dates` dates from the tasks' returns
// (`returns`, one per task), in the order of the dates: each date's stored
// file is read (only a regular file of this user, never through a link) and
// removed. When a date failed, the earliest one's exception is raised.
py::list collect_results(const py::list& returns, const std::string& claims, std::size_t dates,
                         const py::list& date_texts);

// The run's stray result files and its claims file in `folder` (a date of a
// run that failed meanwhile), removed at the end of each pool run.
void remove_stored_results(py::handle folder) noexcept;

py::object run_date_function();

}  // namespace pv::parallel
