// Naming the folder a run found full (full_folders.hpp).
#include "parallel/run/full_folders.hpp"

#include "parallel/run/limit_notes.hpp"
#include "py/errors.hpp"
#include "py/ops.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace pv::parallel {

namespace {

// What failed, told from the frames the error went through: the innermost
// frame of a known writer wins.
struct Writer {
    std::string folder;     // empty: not known
    std::string what;       // what could not be made there
    std::string remedy;     // what gives it room
    std::uint64_t needed = 0;  // bytes, 0 where not known
};

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// The bytes of `a` where it is an array (it has nbytes), else 0.
std::uint64_t array_bytes(py::handle locals, const char* name) {
    if (!PyDict_Check(locals.ptr())) return 0;
    PyObject* found = PyDict_GetItemString(locals.ptr(), name);
    if (!found) return 0;
    // owned before the attribute is asked for, which runs Python
    const py::object a = py::reinterpret_borrow<py::object>(found);
    py::object nbytes = pv::errors::attr_or_none(a, "nbytes");
    if (!PyLong_Check(nbytes.ptr())) return 0;
    const unsigned long long n = PyLong_AsUnsignedLongLong(nbytes.ptr());
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return 0;
    }
    return n;
}

Writer writer_of(PyObject* error, const NoRoomRun& run, py::handle temp_folder) {
    Writer found;
    py::object tb = pv::errors::attr_or_none(error, "__traceback__");
    // the frames from the outermost call inwards: the last known one is where it failed
    for (int depth = 0; !tb.is_none() && depth < 512; ++depth) {
        py::object frame = tb.attr("tb_frame");
        const std::string file = pv::ops::str_text(frame.attr("f_code").attr("co_filename"));
        if (ends_with(file, "/synchronize.py")) {
            // a POSIX named semaphore: a file of 32 bytes in /dev/shm, which takes a page of it
            found = {"/dev/shm", "a named semaphore of its worker pool", "",
                     static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE))};
            found.remedy = "free room in /dev/shm (a container's is often 64 MiB: docker run --shm-size)" +
                           (run.without_pool.empty() ? std::string() : " or " + run.without_pool);
        } else if (ends_with(file, "/_memmapping_reducer.py") || ends_with(file, "/numpy_pickle.py")) {
            found.folder = temp_folder.is_none() ? std::string() : pv::ops::str_text(temp_folder);
            found.what = "an array joblib memory-maps for its workers";
            const std::uint64_t n = array_bytes(frame.attr("f_locals"), "a");
            if (n) found.needed = n;
            found.remedy = "free room there, or point joblib at a folder with room (joblib.parallel_config's "
                           "temp_folder or JOBLIB_TEMP_FOLDER)";
        }
        tb = tb.attr("tb_next");
    }
    return found;
}

}  // namespace

const NoRoomRun kDatasetRun{"the dataset run",
                            "nothing of the run was written (no date's result; what the process keeps for its runs "
                            "goes at its exit)",
                            "run with n_jobs = 1, which starts no worker pool"};

std::string no_room_note(const py::error_already_set& e, const NoRoomRun& run, py::handle temp_folder) {
    py::object error;  // held: what is asked of it below runs Python, which may drop it from the chain
    in_chain(e, [&](PyObject* link) {
        if (!PyErr_GivenExceptionMatches(link, PyExc_OSError)) return false;
        py::object no = pv::errors::attr_or_none(link, "errno");
        if (!PyLong_Check(no.ptr()) || PyLong_AsLong(no.ptr()) != ENOSPC) {
            PyErr_Clear();
            return false;
        }
        error = py::reinterpret_borrow<py::object>(link);
        return true;
    });
    if (!error) return "";
    py::object named = pv::errors::attr_or_none(error, "filename");
    Writer w = writer_of(error.ptr(), run, temp_folder);
    if (PyUnicode_Check(named.ptr()) || PyBytes_Check(named.ptr())) {
        // a file the error names: its folder
        py::object path = py::module_::import("os").attr("path");
        py::object folder = py::module_::import("os").attr("fsdecode")(named);
        if (!pv::ops::truth(path.attr("isdir")(folder))) folder = path.attr("dirname")(path.attr("abspath")(folder));
        w.folder = pv::ops::str_text(folder);
        if (w.what.empty()) w.what = "a file";
        if (w.remedy.empty()) w.remedy = "free room there";
    }
    if (w.folder.empty()) return "";
    if (named.is_none() && PyObject_SetAttrString(error.ptr(), "filename", py::str(w.folder).ptr()) < 0) PyErr_Clear();
    std::string note = run.name + " could not make " + w.what + " in " + w.folder + ", which has no room left: ";
    if (w.needed) note += "it needed " + std::to_string(w.needed) + " bytes there, and ";
    struct statvfs fs {};
    if (::statvfs(w.folder.c_str(), &fs) == 0)
        note += w.folder + " has " +
                std::to_string(static_cast<std::uint64_t>(fs.f_bavail) * static_cast<std::uint64_t>(fs.f_frsize)) +
                " bytes free of " +
                std::to_string(static_cast<std::uint64_t>(fs.f_blocks) * static_cast<std::uint64_t>(fs.f_frsize)) +
                "; ";
    return note + run.written + ": " + w.remedy;
}

}  // namespace pv::parallel
