// The run's record of what this process made, and the sweep of what killed
// runs left: the Python side of parallel/native/leftovers.hpp (the folders to
// use, the exit hook, and the registration with loky's resource tracker).
#include "parallel/records.hpp"

#include "_ext/function.hpp"
#include "native/forks.hpp"
#include "parallel/dispatch.hpp"
#include "parallel/native/leftovers.hpp"
#include "parallel/run/stop.hpp"
#include "py/errors.hpp"
#include "py/ops.hpp"
#include "tools/native/staging.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/statvfs.h>
#include <unistd.h>

namespace pv::parallel {

using namespace pv::ops;

namespace {

// A folder the run keeps its files in, as one text: the run names it in its
// records and its messages, which are UTF-8, so a folder named in another
// encoding is refused naming where it came from.
std::string text_of(py::handle path) {
    py::object os = py::module_::import("os");
    return utf8(py::str(os.attr("path").attr("abspath")(os.attr("path").attr("expanduser")(path))),
                "the dataset run's temporary folder (tempfile.gettempdir(), TMPDIR; joblib's temp_folder or "
                "JOBLIB_TEMP_FOLDER)",
                "give the run a temporary folder whose name is UTF-8 text");
}

// "/dev/shm" where there is one, else empty.
std::string shm_folder() {
    return truth(py::module_::import("os").attr("path").attr("isdir")("/dev/shm")) ? "/dev/shm" : "";
}

std::string temp_folder() { return text_of(py::module_::import("tempfile").attr("gettempdir")()); }

// Where this process's record goes: /dev/shm, the temporary folder without one.
std::string record_folder() {
    const std::string shm = shm_folder();
    return shm.empty() ? temp_folder() : shm;
}

// What this process gave loky's resource tracker to remove once every process
// of its runs has ended (so an owner killed alone leaves nothing behind), as
// (path, kind); the process's own exit removes them and the tracker forgets
// them. A forked child starts its own list.
struct Tracked {
    std::uint64_t generation = 0;
    std::vector<std::pair<std::string, std::string>> paths;
};
Tracked& tracked() {
    static auto* t = new Tracked();  // never destroyed: read at exit
    if (t->generation != pv::forks::generation()) *t = Tracked{pv::forks::generation(), {}};
    return *t;
}

py::object loky_tracker() { return py::module_::import("joblib.externals.loky.backend.resource_tracker"); }

void track(const std::string& path, const char* kind) {
    if (path.empty()) return;
    Tracked& t = tracked();
    for (const auto& p : t.paths)
        if (p.first == path) return;
    loky_tracker().attr("register")(path, kind);
    t.paths.emplace_back(path, kind);
}

// The owner-tag prefix of this process's pool folders' names, empty without a tag.
std::string own_pool_prefix() {
    const std::optional<pv::tools::Owner> me = pv::tools::Owner::self();
    return me ? kPoolPrefix + me->tag() + "-" : std::string();
}

// Whether `cleanup` is joblib's exit clean-up of a memory-mapping folder (the
// `_cleanup` closure over `pool_subfolder` that its TemporaryResourcesManager
// registers with atexit) in one of this system's pool folders, this process's
// (`own`) or another's.
bool pool_folder_cleanup(py::handle cleanup, bool own, const std::string& own_pool) {
    py::object code = pv::errors::attr_or_none(cleanup, "__code__");
    py::object cells = pv::errors::attr_or_none(cleanup, "__closure__");
    if (code.is_none() || !PyTuple_Check(cells.ptr()) || !equals(code.attr("co_name"), py::str("_cleanup")))
        return false;
    py::object names = code.attr("co_freevars");
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(names.ptr()) && i < PyTuple_GET_SIZE(cells.ptr()); ++i) {
        if (!equals(PyTuple_GET_ITEM(names.ptr(), i), py::str("pool_subfolder"))) continue;
        py::object folder = pv::errors::attr_or_none(PyTuple_GET_ITEM(cells.ptr(), i), "cell_contents");
        if (!PyUnicode_Check(folder.ptr())) return false;
        py::object path = py::module_::import("os").attr("path");
        const std::string pool = pv::ops::str_text(path.attr("basename")(path.attr("dirname")(folder)));
        if (pool.compare(0, std::strlen(kPoolPrefix), kPoolPrefix) != 0) return false;
        const bool mine = !own_pool.empty() && pool.compare(0, own_pool.size(), own_pool) == 0;
        return mine == own;
    }
    return false;
}

// Whether the interpreter's atexit list has run, joblib's own clean-ups with it.
bool atexit_ran = false;

// At this process's exit, after its helpers have ended: joblib's clean-ups of
// its memory-mapping folders run where the atexit list has not run them (a
// multiprocessing child's exit path skips it, and loky's resource tracker
// would warn of each folder), the tracker forgets what it was given, and the
// record goes with the folders this process made.
void forget_at_exit() noexcept {
    try {
        if (!atexit_ran)
            for (const py::object& cleanup : take_folder_cleanups(true)) cleanup();
    } catch (py::error_already_set& e) {
        pv::errors::set_aside(e, "cleaning up the runs' memory-mapping folders at the exit");
    } catch (...) {
    }
    try {
        // taken out of the process-wide list before any call: each call may let
        // another thread run (one still at work as the process exits), whose
        // track() would grow the list under the loop
        std::vector<std::pair<std::string, std::string>> paths;
        paths.swap(tracked().paths);
        if (!paths.empty()) {
            py::object unregister = loky_tracker().attr("unregister");
            for (const auto& [path, kind] : paths) unregister(path, kind);
        }
    } catch (py::error_already_set& e) {
        pv::errors::set_aside(e, "forgetting the run's record at the exit");
    } catch (...) {
    }
    py::gil_scoped_release unlocked;
    forget_recording();
}

// Registers forget_at_exit once per process, as a multiprocessing finalizer:
// it runs at the interpreter's exit and in a multiprocessing child's own exit
// path (which skips the interpreter's), in both after the helpers have ended
// (priority below the service's 0), and never in a forked child, whose exit
// must leave its parent's record alone. With it, a note that the atexit list
// has run: that list runs the later registered first, so the note comes after
// joblib's clean-ups (registered with each pool) and before multiprocessing's
// finalizers (registered at its import).
void watch_record_exit() {
    static std::uint64_t registered = UINT64_MAX;
    if (registered == pv::forks::generation()) return;
    py::module_::import("multiprocessing.util")
        .attr("Finalize")(py::none(), py::cpp_function([] { forget_at_exit(); }, py::name("forget_run_record")),
                          py::arg("exitpriority") = -50);
    py::module_::import("atexit").attr("register")(
        py::cpp_function([] { atexit_ran = true; }, py::name("note_atexit_ran")));
    registered = pv::forks::generation();
}

// The folder joblib would choose for the run's memory-mapping folders: a
// temp_folder given through joblib's parallel_config, JOBLIB_TEMP_FOLDER,
// /dev/shm where it has room (2 GB, as joblib asks) and can be written, else
// the temporary folder.
std::string joblib_root() {
    try {
        py::object config = pv::errors::attr_or_none(py::module_::import("joblib.parallel").attr("_backend"), "config");
        if (PyDict_Check(config.ptr())) {
            PyObject* found = PyDict_GetItemString(config.ptr(), "temp_folder");
            // held: its text is made by Python, which may change the configuration
            const py::object chosen = py::reinterpret_borrow<py::object>(found);
            if (found && PyUnicode_Check(found)) return text_of(chosen);
        }
    } catch (py::error_already_set& e) {
        pv::errors::only_ordinary(e);
    }
    py::object env = py::module_::import("os").attr("environ").attr("get")("JOBLIB_TEMP_FOLDER");
    if (!env.is_none()) return text_of(env);
    const std::string shm = shm_folder();
    struct statvfs fs;
    if (!shm.empty() && statvfs(shm.c_str(), &fs) == 0 &&
        static_cast<double>(fs.f_bsize) * static_cast<double>(fs.f_bavail) > 2e9 && access(shm.c_str(), W_OK) == 0)
        return shm;
    return temp_folder();
}

}  // namespace

std::vector<py::object> take_folder_cleanups(bool own) {
    // atexit.unregister drops every callback that compares equal to what it is
    // given: a matcher whose == picks the clean-ups, and keeps them
    auto taken = std::make_shared<std::vector<py::object>>();
    const std::string own_pool = own_pool_prefix();
    py::module_ builtins = py::module_::import("builtins");
    py::object matcher = builtins.attr("type")("folder_cleanup_matcher", py::make_tuple(builtins.attr("object")),
                                               py::dict());
    matcher.attr("__eq__") = py::cpp_function(
        [taken, own, own_pool](py::handle, py::handle other) {
            if (!pool_folder_cleanup(other, own, own_pool)) return false;
            taken->push_back(py::reinterpret_borrow<py::object>(other));
            return true;
        },
        py::is_method(matcher));
    matcher.attr("__hash__") = py::none();
    py::module_::import("atexit").attr("unregister")(matcher());
    return *taken;
}

void sweep_leftovers() {
    std::vector<std::string> folders;
    if (const std::string shm = shm_folder(); !shm.empty()) folders.push_back(shm);
    folders.push_back(temp_folder());
    py::gil_scoped_release unlocked;
    pv::parallel::sweep_leftovers(folders);
}

bool begin_run_record(py::handle n_jobs) {
    if (tracked().paths.empty() &&
        py::module_::import("joblib").attr("effective_n_jobs")(n_jobs).cast<long long>() == 1)
        return false;
    watch_record_exit();
    const std::string folder = record_folder(), shm = shm_folder();
    bool begun = false;
    {
        py::gil_scoped_release unlocked;
        begun = begin_recording(folder, shm.empty() ? std::vector<std::string>{} : std::vector<std::string>{shm});
    }
    if (!begun) return false;
    try {
        track(record_path(), "file");
    } catch (...) {
        py::gil_scoped_release unlocked;
        end_recording();
        throw;
    }
    return true;
}

void end_run_record() {
    py::gil_scoped_release unlocked;
    end_recording();
}

namespace {

// A new class `name` of `base` whose method `method` first records the
// semaphores this process has open, then does what `then` does. Made once
// for each and never freed: its objects are used until the process ends.
PyObject* recording_class(const char* name, py::handle base, const char* method,
                          py::object (*then)(py::handle self)) {
    py::object made = py::module_::import("builtins").attr("type")(name, py::make_tuple(base), py::dict());
    made.attr(method) = py::cpp_function(
        [then](py::handle self) {
            {
                py::gil_scoped_release unlocked;
                record_semaphores_now();
            }
            return then(self);
        },
        py::is_method(made));
    return made.release().ptr();
}

}  // namespace

py::object semaphores_recorded_on_send() {
    // pickled as a call of NoneType: None where it arrives
    static PyObject* kind = recording_class(
        "semaphores_recorded_on_send", reinterpret_cast<PyObject*>(&PyBaseObject_Type), "__reduce__",
        [](py::handle) -> py::object {
            // a worker starts (its exit lock made): the last one ends the hold of interrupts
            InterruptsHeld::release_once_pool_whole(1);
            return py::make_tuple(py::type::of(py::none()), py::tuple());
        });
    return py::reinterpret_borrow<py::object>(kind)();
}

py::object tasks_recording_semaphores(const py::list& tasks) {
    static PyObject* kind = recording_class(
        "tasks_recording_semaphores", reinterpret_cast<PyObject*>(&PyList_Type), "__iter__",
        [](py::handle self) -> py::object {
            // the executor is made: a kept one with all its workers ends the hold of interrupts
            InterruptsHeld::release_once_pool_whole(0);
            PyObject* it = PyList_Type.tp_iter(self.ptr());
            if (!it) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(it);
        });
    return py::reinterpret_borrow<py::object>(kind)(tasks);
}

py::object run_temp_folder() {
    // one per process and root, kept as long as the process: joblib's kept
    // workers keep the folder of the run that started them
    static auto* made = new std::vector<std::pair<std::uint64_t, std::pair<std::string, std::string>>>();
    const std::string root = joblib_root();
    for (const auto& [generation, folder] : *made)
        if (generation == pv::forks::generation() && folder.first == root) return py::str(folder.second);
    watch_record_exit();
    const std::string record = record_folder();
    std::string folder;
    {
        py::gil_scoped_release unlocked;
        folder = make_pool_folder(record, root);
    }
    if (folder.empty()) return py::none();
    made->push_back({pv::forks::generation(), {root, folder}});
    track(folder, "folder");
    return py::str(folder);
}

py::object new_run_folder(std::string& why) {
    watch_record_exit();
    const std::string record = record_folder(), parent = temp_folder();
    std::string folder;
    int error = 0;
    {
        py::gil_scoped_release unlocked;
        folder = make_pool_folder(record, parent);
        if (folder.empty()) {
            std::string path = parent + "/parvane-results-XXXXXX";
            if (::mkdtemp(path.data()))
                folder = path;
            else
                error = errno;
        }
    }
    if (folder.empty()) {
        why = parent + " (" + std::strerror(error) + ")";
        return py::none();
    }
    py::str made(folder);
    try {
        track(folder, "folder");  // an owner killed alone leaves it to loky's resource tracker, as the pool folder
    } catch (...) {
        remove_run_folder(made);
        throw;
    }
    return made;
}

void remove_run_folder(py::handle folder) noexcept {
    if (!PyUnicode_Check(folder.ptr())) return;
    remove_stored_results(folder);  // what the run left in it: its results and claims file
    Py_ssize_t length = 0;
    const char* text = PyUnicode_AsUTF8AndSize(folder.ptr(), &length);
    if (!text) {
        PyErr_Clear();
        return;
    }
    const std::string path(text, static_cast<std::size_t>(length));
    bool removed = false;
    {
        py::gil_scoped_release unlocked;
        // a recorded folder goes off the record; else it was made empty, and only what the run put there is in it
        removed = remove_made_folder(path) || ::rmdir(path.c_str()) == 0;
    }
    if (!removed) return;  // left to the exit, the resource tracker or a later run's sweep
    Tracked& t = tracked();
    const auto at = std::find_if(t.paths.begin(), t.paths.end(), [&](const auto& p) { return p.first == path; });
    if (at == t.paths.end()) return;
    t.paths.erase(at);
    try {
        loky_tracker().attr("unregister")(path, "folder");
    } catch (py::error_already_set& e) {
        pv::errors::set_aside(e, "removing the run's own folder");
    } catch (...) {
    }
}

py::object new_service_folder() {
    watch_record_exit();
    const std::string record = record_folder(), parent = temp_folder();
    std::string folder;
    {
        py::gil_scoped_release unlocked;
        folder = make_service_folder(record, parent);
    }
    if (folder.empty()) return py::none();
    return py::str(folder);
}

}  // namespace pv::parallel

namespace {

// The owner as the records, the sweep and the watch know it, for the tests:
// `of` a process id (of this boot and namespace) or an owner tag read back;
// (tag, pid, start, scope, gone), or None where the process's stat cannot be
// read or the text is no tag.
py::object owner(const pv::Args<1>& c) {
    const auto [of] = c.bind();
    std::optional<pv::tools::Owner> found;
    if (PyLong_Check(of.ptr()) && !PyBool_Check(of.ptr()))
        found = pv::tools::Owner::of(static_cast<pid_t>(of.cast<long long>()));
    else if (PyUnicode_Check(of.ptr()))
        found = pv::tools::Owner::parse(pv::ops::str_text(of));  // a text without a UTF-8 form names no owner
    else
        throw py::type_error("of must be a process id or an owner tag, got " + pv::ops::str_text(py::repr(of)));
    if (!found) return py::none();
    return py::make_tuple(found->tag(), found->pid, found->start, found->scope, found->gone());
}
PV_PRIVATE("_parallel_owner(of)", owner);

}  // namespace
