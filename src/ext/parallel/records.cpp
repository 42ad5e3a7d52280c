// The run's record of what its pool made, and the sweep of what killed runs
// left: the Python side of parallel/native/leftovers.hpp (the folders to look
// in, and the record's registration with loky's resource tracker).
#include "parallel/records.hpp"

#include "parallel/native/leftovers.hpp"
#include "py/ops.hpp"

#include <string>
#include <vector>

#include <unistd.h>

namespace pv::parallel {

using namespace pv::ops;

namespace {

std::vector<std::string> shm_folders() {
    py::object os = py::module_::import("os");
    std::vector<std::string> shm;
    if (truth(os.attr("path").attr("isdir")("/dev/shm"))) shm.push_back("/dev/shm");
    return shm;
}

std::vector<std::string> temp_folders() {
    py::object os = py::module_::import("os");
    py::object abspath = os.attr("path").attr("abspath");
    std::vector<std::string> temp;
    temp.push_back(py::str(abspath(py::module_::import("tempfile").attr("gettempdir")())).cast<std::string>());
    py::object joblib_folder = os.attr("environ").attr("get")("JOBLIB_TEMP_FOLDER");
    if (!joblib_folder.is_none())
        temp.push_back(py::str(abspath(os.attr("path").attr("expanduser")(joblib_folder))).cast<std::string>());
    return temp;
}

// Registers the record with loky's resource tracker, which removes it with the
// pool's semaphores once every process of the run has ended (the owner killed
// alone included); at the owner's own exit the record goes and the tracker
// forgets it. Once per process.
constexpr const char* kRecordKeeping = R"PY(import atexit, os
from joblib.externals.loky.backend import resource_tracker

def forget(path, pid):
    if os.getpid() != pid:
        return
    try:
        resource_tracker.unregister(path, "file")
    except Exception:
        pass
    try:
        os.unlink(path)
    except OSError:
        pass

resource_tracker.register(path, "file")
atexit.register(forget, path, os.getpid())
)PY";

}  // namespace

void sweep_leftovers() {
    const std::vector<std::string> shm = shm_folders(), temp = temp_folders();
    py::gil_scoped_release unlocked;
    pv::parallel::sweep_leftovers(shm, temp);
}

bool begin_run_record(py::handle n_jobs) {
    static pid_t kept_by = 0;           // the process whose record is registered
    static std::string* path = nullptr;  // never freed
    const pid_t self = getpid();
    if (kept_by != self) {
        if (py::module_::import("joblib").attr("effective_n_jobs")(n_jobs).cast<long long>() == 1) return false;
        const std::string tag = own_tag();
        if (tag.empty()) return false;
        const std::vector<std::string> shm = shm_folders(), temp = temp_folders();
        const std::string folder = shm.empty() ? temp.front() : shm.front();
        const std::string made = folder + "/" + kRecordPrefix + tag;
        // claimed before the interpreter lock is let go: a run of another
        // thread meanwhile takes the record as it is, and registers nothing
        path = new std::string(made);
        kept_by = self;
        bool begun = false;
        {
            py::gil_scoped_release unlocked;
            begun = pv::parallel::begin_recording(made, shm, temp);
        }
        if (!begun) {
            kept_by = 0;
            return false;
        }
        try {
            py::dict names;
            names["path"] = py::str(made);
            py::module_::import("builtins").attr("exec")(py::str(kRecordKeeping), names);
        } catch (...) {
            kept_by = 0;
            py::gil_scoped_release unlocked;
            end_recording();
            throw;
        }
        return true;
    }
    const std::vector<std::string> shm = shm_folders(), temp = temp_folders();
    py::gil_scoped_release unlocked;
    return pv::parallel::begin_recording(*path, shm, temp);
}

void end_run_record() {
    py::gil_scoped_release unlocked;
    pv::parallel::end_recording();
}

}  // namespace pv::parallel
