// The task runs record of a dataset run. While the pool works the record lives
// in the run's shared-state service, where reading an entry yields a copy: every
// change reads the entry, changes a plain copy and stores it back whole, under
// the run's lock so that no process overwrites another's change.
#include "parallel/common.hpp"

namespace {

using namespace pv::parallel;

// Holds a lock for a block, like a `with` statement: released on every way out.
class Held {
public:
    explicit Held(py::handle lock) : lock_(py::reinterpret_borrow<py::object>(lock)) {
        lock_.attr("__enter__")();
    }
    ~Held() {
        if (!released_) {
            try {
                lock_.attr("__exit__")(py::none(), py::none(), py::none());
            } catch (py::error_already_set& e) {
                pv::errors::set_aside(e, "releasing the task runs lock");
            }
        }
    }
    // Normal way out: a failing release reaches the caller.
    void release() {
        released_ = true;
        lock_.attr("__exit__")(py::none(), py::none(), py::none());
    }

private:
    py::object lock_;
    bool released_ = false;
};

py::dict empty_date_entry() {
    py::dict e;
    e["pid"] = py::none();
    e["start_time"] = py::none();
    e["end_time"] = py::none();
    e["total"] = py::none();
    return e;
}

py::object initialize_task_runs(const pv::Args<2>& c) {
    const auto [manager, dates] = c.bind();
    py::object task_runs = manager.attr("dict")();
    py::dict overall;
    overall["N"] = py::int_(py::len(dates));
    overall["n_completed"] = py::int_(0);
    overall["start_time"] = current_time(true);
    overall["end_time"] = py::none();
    overall["total"] = py::none();
    setitem(task_runs, "overall", overall);
    for (py::handle date : dates) setitem(task_runs, date, empty_date_entry());
    return task_runs;
}
PV_FUNCTION("initialize_task_runs(manager, dates)", initialize_task_runs);

py::object update_task_runs_before_running(const pv::Args<3>& c) {
    const auto [date, task_runs, progress_lock] = c.bind();
    Held held(progress_lock);
    py::dict entry = copy_dict(getitem(task_runs, date));
    entry["pid"] = py::module_::import("os").attr("getpid")();
    entry["start_time"] = current_time(true);
    setitem(task_runs, date, entry);
    held.release();
    return py::none();
}
PV_FUNCTION("update_task_runs_before_running(date, task_runs, progress_lock)", update_task_runs_before_running);

py::object update_task_runs_after_running(const pv::Args<6>& c) {
    const auto [date, task_runs, total_duration, durations, progress_lock, progress_update_event] = c.bind();
    Held held(progress_lock);
    py::dict overall = copy_dict(getitem(task_runs, "overall"));
    overall["n_completed"] = py::object(overall["n_completed"]) + py::int_(1);
    setitem(task_runs, "overall", overall);

    py::dict entry = copy_dict(getitem(task_runs, date));
    if (durations.is_none()) throw py::type_error("argument after ** must be a mapping, not NoneType");
    py::dict stages = unpack_mapping(durations);
    for (auto item : stages) entry[item.first] = item.second;
    entry["end_time"] = current_time(true);
    entry["total"] = total_duration;
    setitem(task_runs, date, entry);
    // set while the lock is held, so a reader woken by it finds the date counted
    progress_update_event.attr("set")();
    held.release();
    return py::none();
}
PV_FUNCTION("update_task_runs_after_running(date, task_runs, total_duration, durations, progress_lock, progress_update_event)",
            update_task_runs_after_running);

// A plain record owned by the caller; the shared record is left as it was.
py::object finalize_task_runs(const pv::Args<2>& c) {
    const auto [task_runs, total_duration] = c.bind();
    py::dict plain;
    for (py::handle key : task_runs.attr("keys")()) plain[key] = copy_dict(getitem(task_runs, key));
    py::dict old_overall = plain["overall"];
    py::dict overall;
    overall["start_time"] = old_overall["start_time"];
    overall["end_time"] = current_time(true);
    overall["total"] = total_duration;
    plain["overall"] = overall;
    return std::move(plain);
}
PV_FUNCTION("finalize_task_runs(task_runs, total_duration)", finalize_task_runs);

}  // namespace
