// The notes naming the machine's limits that ended a run (limit_notes.hpp).
#include "parallel/run/limit_notes.hpp"

#include "data/native/memory.hpp"
#include "native/system_files.hpp"
#include "py/errors.hpp"
#include "py/ops.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <utility>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

namespace pv::parallel {

namespace {

// Gives the error's `str()` as UTF-8, or "" where either step fails. The failure is cleared here,
// so a matcher can go on to the next link of the chain with no Python error pending.
std::string text_of(PyObject* error) {
    PyObject* s = PyObject_Str(error);
    if (!s) {
        PyErr_Clear();
        return "";
    }
    // The bytes belong to `s`, so they are copied into `out` before the reference to `s` is
    // dropped.
    const char* utf8 = PyUnicode_AsUTF8(s);
    std::string out = utf8 ? utf8 : "";
    if (!utf8) PyErr_Clear();
    Py_DECREF(s);
    return out;
}

// The pool's error for a worker that ended without a result, with the exit
// codes it lists ("{SIGKILL(-9)}"); empty when the chain holds none.
std::string terminated_worker_text(const py::error_already_set& e) {
    py::object terminated = py::module_::import("joblib.externals.loky.process_executor").attr("TerminatedWorkerError");
    std::string text;
    // The walk stops at the first match, so with several such errors in the chain the text is that
    // of the outermost.
    in_chain(e, [&](PyObject* link) {
        if (!PyErr_GivenExceptionMatches(link, terminated.ptr())) return false;
        text = text_of(link);
        return true;
    });
    return text;
}

}  // namespace

std::string process_limit() {
    struct rlimit lim {};
    // `rlim_cur` is the soft limit, the one the kernel enforces. A limit that cannot be read
    // counts as none, and every caller takes the empty text as "write no note".
    if (getrlimit(RLIMIT_NPROC, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY || getuid() == 0) return "";
    return "this user's limit of processes and threads RLIMIT_NPROC (ulimit -u) of " +
           std::to_string(static_cast<unsigned long long>(lim.rlim_cur));
}

// Returns a clause to follow "was killed by SIGINT, ", not a sentence of its own.
std::string killed_under_process_limit(int signal) {
    const std::string limit = process_limit();
    if (limit.empty() || (signal != SIGINT && signal != SIGABRT)) return "";
    return "as libraries end a process whose threads cannot start (OpenBLAS with SIGINT): " + limit +
           " counts every thread of the run's processes; fewer workers (n_jobs) or a higher limit fit";
}

std::string terminated_worker_note(const py::error_already_set& e, const pv::data::OomKills& oom_at_start) {
    const std::string text = terminated_worker_text(e);
    if (text.empty()) return "";
    // SIGKILL is looked for first and settles the answer even when the memory note is empty: a
    // list holding both SIGKILL(-9) and SIGSEGV(-11) does not fall through to the process limit.
    if (text.find("SIGKILL(-9)") != std::string::npos) return pv::data::killed_under_memory_limit(oom_at_start);
    // loky lists the exit codes as "{SIGINT(-2)}"
    for (const auto& [signal, name] : {std::pair{SIGINT, "SIGINT"}, std::pair{SIGABRT, "SIGABRT"}}) {
        // With SIGINT as 2 the text sought is "SIGINT(-2)", the form loky gives a negative exit
        // code.
        if (text.find(std::string(name) + "(-" + std::to_string(signal) + ")") == std::string::npos) continue;
        const std::string why = killed_under_process_limit(signal);
        if (!why.empty()) return std::string("a worker process was killed by ") + name + ", " + why;
    }
    // OpenBLAS goes on after the SIGINT it raises: a worker still loading its
    // libraries takes it as a KeyboardInterrupt and exits with code 1, another
    // may crash on the threads that never started
    const bool crashed = text.find("SIGSEGV(-11)") != std::string::npos;
    // The closing parenthesis matters: "EXIT(1)" does not match "EXIT(127)". Where both endings
    // are listed, the crash is the one named.
    if (crashed || text.find("EXIT(1)") != std::string::npos) {
        const std::string limit = process_limit();
        if (!limit.empty())
            return std::string(crashed ? "a worker process was killed by SIGSEGV" : "a worker process exited with code 1") +
                   ", where " + limit +
                   " binds: a library whose threads cannot start may end its process so (OpenBLAS raises SIGINT, "
                   "on which a worker still loading its libraries exits with code 1) or crash it (SIGSEGV); that "
                   "limit counts every thread of the run's processes, and fewer workers (n_jobs) or a higher limit fit";
    }
    return "";
}

namespace {

// The processes and threads this user runs now, as the kernel counts them
// against RLIMIT_NPROC (by real user id): the "Threads:" of each process of
// the user's in /proc; -1 where /proc cannot be read.
long long user_tasks() {
    DIR* d = ::opendir("/proc");
    if (!d) return -1;
    const std::string uid = std::to_string(::getuid());
    long long tasks = 0;
    while (const dirent* entry = ::readdir(d)) {
        // Process folders are named by their number, which has no leading zero; entries such as
        // "self" or "meminfo" are skipped.
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        // a process that ends meanwhile, or whose file cannot be read, is not counted
        std::istringstream in(pv::sysfiles::text_of(std::string("/proc/") + entry->d_name + "/status"));
        bool own = false;
        // The kernel writes "Uid:" before "Threads:", so `own` is settled by the time the count is
        // read. The first value after "Uid:" is the real user id. Processes of this user with 1, 4
        // and 12 threads add up to 17. An empty text has no lines and adds nothing.
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::string key, value;
            fields >> key >> value;
            if (key == "Uid:") own = value == uid;
            if (key == "Threads:" && own) tasks += std::strtoll(value.c_str(), nullptr, 10);
        }
    }
    ::closedir(d);
    return tasks;
}

}  // namespace

// Goes from cheap to costly: the limit, then the notes already on the error, then the chain, and
// /proc only once a link has matched.
std::string process_limit_note(const py::error_already_set& e) {
    const std::string limit = process_limit();
    if (limit.empty()) return "";
    // a note made where the failure came (the service's start) may have named the limit already
    py::object notes = pv::errors::attr_or_none(e.value(), "__notes__");
    // Without notes the attribute comes back as None, which the list check passes over.
    if (PyList_Check(notes.ptr()))
        for (py::handle n : py::reinterpret_borrow<py::list>(notes))
            if (PyUnicode_Check(n.ptr()) && pv::ops::str_text(n).find("RLIMIT_NPROC") != std::string::npos) return "";
    py::object broken = py::module_::import("concurrent.futures.process").attr("BrokenProcessPool");
    py::object terminated = py::module_::import("joblib.externals.loky.process_executor").attr("TerminatedWorkerError");
    bool refused = false;
    // The first link that matches either group ends the walk and picks the wording: a
    // BrokenProcessPool raised from a BlockingIOError is told as a process that ended, with
    // `refused` still false.
    const bool found = in_chain(e, [&](PyObject* link) {
        if (PyErr_GivenExceptionMatches(link, PyExc_BlockingIOError)) return refused = true;
        // RuntimeError is a broad type, so the whole text must be equal; the interpreter has no
        // narrower type for a refused thread.
        if (PyErr_GivenExceptionMatches(link, PyExc_RuntimeError) && text_of(link) == "can't start new thread")
            return refused = true;
        return PyErr_GivenExceptionMatches(link, PyExc_EOFError) || PyErr_GivenExceptionMatches(link, PyExc_BrokenPipeError) ||
               PyErr_GivenExceptionMatches(link, PyExc_ConnectionResetError) ||
               PyErr_GivenExceptionMatches(link, broken.ptr()) || PyErr_GivenExceptionMatches(link, terminated.ptr());
    });
    if (!found) return "";
    const long long tasks = user_tasks();
    // A count of -1 means /proc could not be read: the note then leaves the number out rather than
    // show a wrong one.
    const std::string now = tasks < 0 ? "" : " (this user runs " + std::to_string(tasks) + " now)";
    return std::string(refused ? "a process or thread of the run could not start" : "a process of the run ended or broke its connection") +
           ", where " + limit + " binds: that limit counts every process and thread of this user, those outside the run as much as the run's own" +
           now + (refused ? ", and the system refuses one more past it" : ", and a process of the run that cannot start its threads ends so") +
           "; fewer workers (n_jobs), fewer of this user's other processes, or a higher limit fit";
}

std::string open_files_note(const py::error_already_set& e) {
    bool named = false;
    const bool out_of_descriptors = in_chain(e, [&](PyObject* link) {
        // Looked at before the type and errno tests, so that a link which both names the limit and
        // carries EMFILE sets `named` before the walk ends on it.
        if (text_of(link).find("RLIMIT_NOFILE") != std::string::npos) named = true;
        if (!PyErr_GivenExceptionMatches(link, PyExc_OSError)) return false;
        PyObject* code = PyObject_GetAttrString(link, "errno");
        if (!code) {
            PyErr_Clear();
            return false;
        }
        // -1 stands for an errno that is no int and is also what a failed conversion returns; only
        // the latter leaves an error to clear. EMFILE is positive, so neither case matches.
        const long n = PyLong_Check(code) ? PyLong_AsLong(code) : -1;
        Py_DECREF(code);
        if (n == -1 && PyErr_Occurred()) PyErr_Clear();
        return n == EMFILE;
    });
    if (!out_of_descriptors || named) return "";
    struct rlimit lim {};
    // An unlimited or unreadable limit drops only the number: the note says "RLIMIT_NOFILE = 1024"
    // for a soft limit of 1024, else just "RLIMIT_NOFILE".
    const bool known = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY;
    return "this process ran out of file descriptors: its open-files limit (RLIMIT_NOFILE" +
           (known ? " = " + std::to_string(static_cast<unsigned long long>(lim.rlim_cur)) : std::string()) +
           ") is reached, and a run takes some for its shared-state service and a few for each worker process; "
           "raise it (ulimit -n) or run fewer workers (n_jobs)";
}

}  // namespace pv::parallel
