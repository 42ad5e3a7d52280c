// The dataset run's checks before any process starts: its own arguments,
// what its tasks carry to the workers, and the four dictionaries by the
// schemas of the stages that read them (checks.cpp).
#pragma once

#include "py/api.hpp"

namespace pv::parallel {

// The four parameter dictionaries of a run, in the order of the stages that
// read them.
struct StageDicts {
    py::handle data, feature, ret, sampler;
};

// The initializer, the per-date function, the four dictionaries and n_jobs:
// callables of the right roles and arity, mappings, a whole n_jobs other than 0.
void check_arguments(py::handle initializer, py::handle parallel_function, const StageDicts& dicts,
                     py::handle n_jobs);

// What each task carries to a worker process pickles (a pool of processes).
void check_task_travels(py::handle initializer, py::handle parallel_function, const StageDicts& dicts);

// The dictionaries by their stages' schemas with the first date, the data
// folders, the feature request's markets against the feeds and the workers'
// loaded windows against memory; only for the system's own per-date task.
void check_dictionaries(py::handle parallel_function, const StageDicts& dicts, const py::list& dates,
                        py::handle n_jobs);

}  // namespace pv::parallel
