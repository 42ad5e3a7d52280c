// The session's shared-state service: its start (a standard-library first
// step that watches the owner and takes the folder its owner made for it), the
// one kept for the session and the runs that hold it, and the note for a run
// whose service ended under it.
#include "parallel/service.hpp"

#include "native/forks.hpp"
#include "native/system_files.hpp"
#include "parallel/native/owner_watch.hpp"
#include "parallel/run/limit_notes.hpp"
#include "data/native/memory.hpp"
#include "parallel/records.hpp"
#include "py/errors.hpp"
#include "py/ops.hpp"
#include "py/schema.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>

#include <sys/resource.h>
#include <signal.h>
#include <unistd.h>

namespace pv::parallel {

using namespace pv::ops;

namespace {

// The service's first step, run from its source text: it needs nothing but the
// standard library, so the service never imports this module (whose import
// alone costs over a second, several times the rest of the service's start).
// It does what `_parallel_run_helper` does for the pool's workers:
// a daemon thread waits for the owner's end, through a process descriptor
// where the kernel has one (a reused process id cannot fool it), else polling
// the owner four times a second (a zombie counting as ended, and a service
// handed to another parent counting its owner gone), then sends the service
// SIGTERM and, five seconds later, ends it outright. SIGTERM raises
// KeyboardInterrupt, which the server loop takes as its stop: the service then
// runs its exit clean-up (its listening socket and temporary folder).
//
// Its folder, where its listening socket goes, is the one its owner made and
// recorded for it (parallel/records.hpp: a kill of every process of the run
// then leaves nothing that a later run cannot attribute), or, where the owner
// could make none, one of its own; never the folder the owner's own
// multiprocessing uses, which the service would otherwise inherit (the
// session's, with its forkserver's socket, in a forkserver's child). Its exit
// clean-up removes the folder. The
// service is the owner's child: should the owner have ended while the service's
// interpreter started, the process its id names by the time the descriptor is
// opened may be another one, so the parent is looked at once more then.
constexpr const char* kServiceStart = R"PY(import os, shutil, signal, threading, time
from multiprocessing import process, util
signal.signal(signal.SIGTERM, signal.default_int_handler)
parent = os.getppid()

if folder is None:
    process.current_process()._config.pop("tempdir", None)
    util.get_temp_dir()
else:
    process.current_process()._config["tempdir"] = folder
    util.Finalize(None, shutil.rmtree, args=(folder,), kwargs={"ignore_errors": True}, exitpriority=-100)

def ended():
    try:
        os.kill(owner, 0)
    except ProcessLookupError:
        return True
    except OSError:
        pass
    if parent == owner and os.getppid() != owner:
        return True
    try:
        with open(f"/proc/{owner}/stat") as f:
            return f.read().rsplit(")", 1)[1][1:2] in ("Z", "X")
    except (OSError, IndexError):
        return False

def watch():
    try:
        fd = os.pidfd_open(owner)
    except ProcessLookupError:
        fd = -1
    except (AttributeError, OSError):
        fd = None
    if fd is not None and fd >= 0 and os.getppid() != owner:
        os.close(fd)
        fd = -1
    if fd is None:
        while not ended():
            time.sleep(0.25)
    elif fd >= 0:
        import select
        while True:
            try:
                select.select([fd], [], [])
                break
            except InterruptedError:
                pass
    os.kill(os.getpid(), signal.SIGTERM)
    time.sleep(grace)
    os._exit(1)

try:
    threading.Thread(target=watch, name="owner watch", daemon=True).start()
except RuntimeError:  # no room for a thread: the exit code says so, as for the accepter's
    raise SystemExit(no_thread_exit) from None

from multiprocessing import managers

class Server(managers.Server):
    # Each connection is served by a thread of its own, which the accepter
    # starts. An accepter that cannot take a connection or start its thread
    # (an address-space or thread limit reached) would end, leaving that client
    # and every later one waiting for ever: the service ends instead, with an
    # exit code that says why, and every client's connection with it.
    no_thread = False

    def accepter(self):
        from multiprocessing import AuthenticationError
        while True:
            c = None
            try:
                c = self.listener.accept()
                threading.Thread(target=self.handle_request, args=(c,), daemon=True).start()
                continue
            except (OSError, EOFError, AuthenticationError):
                if c is None:
                    continue  # a client that went away or failed its handshake: the next one
            except Exception:  # no memory for the handshake, no thread
                pass
            if c is not None:
                c.close()
            self.no_thread = True
            self.stop_event.set()
            return

    def serve_forever(self):
        try:
            super().serve_forever()
        except SystemExit as e:
            # Ending: a SIGTERM now (the manager's shutdown escalates to one
            # when its request and the stop come at once) would interrupt the
            # exit clean-up, leave the folder and print its traceback; the
            # process ends the same either way.
            signal.signal(signal.SIGTERM, signal.SIG_IGN)
            # the server's loop ends with exit code 0 whatever ended it, its
            # accepter's own start failing included
            if self.no_thread or isinstance(e.__context__, RuntimeError):
                raise SystemExit(no_thread_exit) from None
            raise

managers.SyncManager._Server = Server
)PY";

// The start the service is made with: loky's (fork and exec), its process
// given one BLAS and one OpenMP thread. The service does no numeric work, yet
// NumPy, which its start imports, would start OpenBLAS's idle threads, one a
// core; under a limit of processes and threads (RLIMIT_NPROC) one that cannot
// start ends the service with SIGINT. The caller's environment stays as it is.
py::object service_context() {
    py::object loky = py::module_::import("joblib.externals.loky.backend.context").attr("get_context")("loky");
    py::object context = py::type::of(loky)();
    py::dict one_thread;
    for (const char* name : {"OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS", "BLIS_NUM_THREADS",
                             "VECLIB_MAXIMUM_THREADS", "NUMEXPR_NUM_THREADS"})
        one_thread[name] = "1";
    context.attr("Process") = py::module_::import("functools").attr("partial")(
        py::module_::import("joblib.externals.loky.backend.process").attr("LokyProcess"), py::arg("env") = one_thread);
    return context;
}

// The service kept for the session (the one this process started; a forked
// child starts its own) and the number of runs that hold it; never destroyed,
// so nothing is released after the interpreter has gone.
struct KeptService {
    py::object manager;
    std::uint64_t generation = 0;  // the fork generation of the process that started it
    int holders = 0;
    pid_t process = 0;        // the service's process
    std::uint64_t base = 0;   // the address space it had mapped once started (0: not known)
};
KeptService& kept_service() {
    static auto* kept = new KeptService();
    return *kept;
}

// Held while a run finds or starts the service and takes its hold, and while
// a run gives its hold back and, the last one to hold it, ends the service:
// runs of several threads would otherwise each start one (the start lets other
// threads run while it waits), or one would end the service while another
// takes it. A forked child gets a free one (the parent's may have been held at
// the fork).
std::mutex& starting_lock() {
    static std::mutex* starting = nullptr;  // never freed
    static std::uint64_t made_in = 0;
    if (!starting || made_in != pv::forks::generation()) {
        starting = new std::mutex();
        made_in = pv::forks::generation();
    }
    return *starting;
}

// Ends the kept service; called with the starting lock held.
void end_kept_service();

// The starting lock, taken with the interpreter lock let go meanwhile: the
// thread that holds it may be waiting for the interpreter lock.
std::unique_lock<std::mutex> hold_starting_lock() {
    std::unique_lock<std::mutex> lock(starting_lock(), std::defer_lock);
    py::gil_scoped_release unlocked;
    lock.lock();
    return lock;
}

// The service's exit code when it could not start a thread, its owner watch
// or one to serve a connection (EX_OSERR: an operating system error, as when
// it cannot fork).
constexpr int kNoThreadExit = 71;

// What stops the service from starting a thread, as far as this process
// knows: the limits it inherits from this process.
std::string thread_limits() {
    std::string out;
    struct rlimit lim {};
    if (getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
        out = "the address-space limit RLIMIT_AS (ulimit -v) of " +
              pv::data::memory_text(static_cast<double>(lim.rlim_cur)) + " that it inherits from this process";
    if (const std::string nproc = pv::parallel::process_limit(); !nproc.empty())
        out += (out.empty() ? "" : ", or ") + nproc;
    return out.empty() ? "a limit of memory or threads of the machine" : out;
}

// A number of /proc/<pid>/<file>: the first field of statm (pages mapped),
// or the soft value of a line of limits ("Max address space"); false when not
// known or, for a limit, unlimited.
bool mapped_bytes(pid_t pid, std::uint64_t& out) {
    std::istringstream in(pv::sysfiles::text_of("/proc/" + std::to_string(pid) + "/statm"));
    std::uint64_t pages = 0;
    const long page = sysconf(_SC_PAGESIZE);
    if (!(in >> pages) || page <= 0) return false;
    out = pages * static_cast<std::uint64_t>(page);
    return true;
}
bool address_space_limit(pid_t pid, std::uint64_t& out) {
    std::istringstream in(pv::sysfiles::text_of("/proc/" + std::to_string(pid) + "/limits"));
    const std::string key = "Max address space";
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, key.size(), key) != 0) continue;
        std::istringstream fields(line.substr(key.size()));
        std::string soft;
        fields >> soft;
        if (soft.empty() || soft.find_first_not_of("0123456789") != std::string::npos) return false;
        // (a value past 64 bits is no limit the kernel sets)
        errno = 0;
        const unsigned long long v = std::strtoull(soft.c_str(), nullptr, 10);
        if (errno == ERANGE) return false;
        out = v;
        return true;
    }
    return false;
}

// The service process a manager started (None before its start).
py::object service_process(py::handle manager) {
    return pv::errors::attr_or_none(manager, "_process");
}

bool serves(py::handle manager) {
    py::object process = service_process(manager);
    if (process.is_none() || !truth(process.attr("is_alive")())) return false;
    py::object state = pv::errors::attr_or_none(manager, "_state");
    if (state.is_none()) return false;
    py::object started = py::module_::import("multiprocessing.managers").attr("State").attr("STARTED");
    return equals(state.attr("value"), started);
}

// Ends the process of a service whose start did not complete (an interrupt or
// an error while it was waiting for the service's address). No finalizer of
// the manager is there yet, so nothing else would end it, and the interpreter
// would wait at its exit for a service that waits for its owner. SIGTERM first
// (its clean-up runs once its first step has), then, after a second, SIGKILL;
// should the clean-up itself be interrupted, SIGKILL at once.
void end_half_started(py::handle manager) noexcept {
    pid_t pid = 0;
    try {
        py::object process = service_process(manager);
        if (process.is_none() || process.attr("pid").is_none()) return;
        pid = process.attr("pid").cast<pid_t>();
        process.attr("terminate")();
        process.attr("join")(1.0);
        if (process.attr("exitcode").is_none()) {
            process.attr("kill")();
            process.attr("join")(1.0);
        }
        return;
    } catch (py::error_already_set& e) {
        pv::errors::set_aside(e, "ending a shared-state service whose start failed");
    } catch (...) {
    }
    if (pid > 0) kill(pid, SIGKILL);  // the interpreter's exit then reaps it at once
}

}  // namespace

py::object shared_state_service() {
    const std::unique_lock<std::mutex> lock = hold_starting_lock();
    KeptService& kept = kept_service();
    const std::uint64_t self = pv::forks::generation();
    if (kept.manager && kept.generation == self && serves(kept.manager)) {
        ++kept.holders;
        return kept.manager;
    }
    if (kept.generation != self) kept.manager.release();  // a parent's service: this process may not end it
    end_kept_service();
    // The service is a fresh interpreter, started by fork and exec as the pool's
    // workers are: by now this process may run threads (the reader's, a
    // caller's), and a plain fork copies their locks held but not the threads
    // that would release them. Unlike the "spawn" start, this one does not run
    // the caller's main script again in the service.
    py::object manager = py::module_::import("multiprocessing.managers").attr("SyncManager")(py::arg("ctx") = service_context());
    py::dict names;
    names["owner"] = py::int_(getpid());
    names["grace"] = py::float_(kOwnerGoneGraceMs / 1000.0);
    names["folder"] = new_service_folder();
    names["no_thread_exit"] = py::int_(kNoThreadExit);
    py::object first_step = py::module_::import("functools")
                                .attr("partial")(py::module_::import("builtins").attr("exec"), py::str(kServiceStart), names);
    try {
        manager.attr("start")(first_step);
    } catch (py::error_already_set& e) {
        // a service that ended while it started (killed, say) gives a bare
        // EOFError: the note names it, as for one that ends during a run
        std::string note;
        if (pv::errors::ordinary(e)) {
            try {
                note = service_end_note(manager, e);
            } catch (py::error_already_set& looking) {
                pv::errors::set_aside(looking, "looking at a shared-state service whose start failed");
            }
        }
        end_half_started(manager);
        if (!note.empty()) pv::schema::add_note(e, note);
        throw;
    } catch (...) {
        end_half_started(manager);
        throw;
    }
    const pid_t process = service_process(manager).attr("pid").cast<pid_t>();
    std::uint64_t base = 0;
    if (!mapped_bytes(process, base)) base = 0;
    // nothing that can fail from here on: the hold goes to the caller
    kept.manager = manager;
    kept.generation = self;
    kept.holders = 1;
    kept.process = process;
    kept.base = base;
    return manager;
}

void release_shared_state_service(py::handle manager, bool end) {
    {
        const std::unique_lock<std::mutex> lock = hold_starting_lock();
        KeptService& kept = kept_service();
        if (kept.generation != pv::forks::generation()) return;
        if (kept.manager && kept.manager.is(manager)) {
            if (kept.holders > 0) --kept.holders;
            if (end && kept.holders == 0) end_kept_service();
            return;
        }
    }
    if (!end) return;
    // a service replaced since the run took it (it had ended): its finalizer
    // reaps its process
    py::object shutdown = pv::errors::attr_or_none(manager, "shutdown");
    if (!shutdown.is_none()) shutdown();
}

std::string service_room_refusal(py::handle manager, std::size_t workers) {
    const KeptService& kept = kept_service();
    std::uint64_t cap = 0;
    if (!kept.manager || !kept.manager.is(manager) || kept.base == 0 || !address_space_limit(kept.process, cap))
        return "";
    // this thread's connection, the progress thread's, the one each new object is made through, each worker's
    const std::size_t threads = 3 + workers;
    if (pv::data::address_space_room(cap, kept.base, threads) > 0) return "";
    const double needed = static_cast<double>(UINT64_MAX - pv::data::address_space_room(UINT64_MAX, 0, threads));
    return "the run's shared-state service (process " + std::to_string(kept.process) +
           ") serves each connection from a thread of its own, and the run opens " + std::to_string(threads) +
           " (this thread's, the progress thread's, one while each shared object is made" +
           (workers ? ", one for each of the " + std::to_string(workers) + " workers" : std::string()) + "): with a stack and a malloc arena each and room for its work, about " +
           pv::data::memory_text(needed) + " beside the " + pv::data::memory_text(static_cast<double>(kept.base)) +
           " it started with, more than its address-space limit RLIMIT_AS (ulimit -v) of " +
           pv::data::memory_text(static_cast<double>(cap)) + ": fewer workers (n_jobs) or a higher limit fit";
}

std::string ended_how(long long exit_code) {
    if (exit_code >= 0) return "exited with code " + std::to_string(exit_code);
    std::string how = "killed by signal " + std::to_string(-exit_code);
    try {
        how = "killed by " +
              pv::ops::str_text(py::module_::import("signal").attr("Signals")(py::int_(-exit_code)).attr("name"));
    } catch (py::error_already_set& e) {
        pv::errors::only_ordinary(e);
    }
    return how;
}

std::string service_end_note(py::handle manager, const py::error_already_set& e) {
    py::object process = service_process(manager);
    if (process.is_none() || process.attr("pid").is_none()) return "";
    if (truth(process.attr("is_alive")())) {
        // a broken connection can reach the run a moment before the service's
        // end is complete
        if (!e.matches(PyExc_OSError) && !e.matches(PyExc_EOFError) &&
            !e.matches(py::module_::import("concurrent.futures.process").attr("BrokenProcessPool")))
            return "";
        process.attr("join")(0.2);
        if (truth(process.attr("is_alive")())) return "";
    }
    const std::string pid = pv::ops::str_text(process.attr("pid"));
    py::object code = process.attr("exitcode");
    // A stop sent to the whole process group (a Ctrl-C, a scheduler's SIGTERM)
    // reaches the service too: its server loop takes the interrupt as its stop
    // and exits with code 0, or the signal ends it outright. That is no failure
    // of its own.
    if (e.matches(PyExc_KeyboardInterrupt) && !code.is_none()) {
        const long long c = code.cast<long long>();
        if (c == 0 || c == -SIGINT || c == -SIGTERM)
            return "the run's shared-state service (process " + pid +
                   ") was stopped by the same interrupt; a new run starts a new service";
    }
    std::string how;
    if (!code.is_none()) {
        const long long c = code.cast<long long>();
        if (c < 0) {
            how = ended_how(c);
            // the service ignores SIGINT once it serves: before, a library that
            // could not start its threads sends it (OpenBLAS), or aborts
            const std::string why = killed_under_process_limit(static_cast<int>(-c));
            if (!why.empty()) how += ", " + why;
        } else if (c == kNoThreadExit) {
            how = "when it could not start a thread (its owner watch, or one to serve a connection): " +
                  thread_limits() +
                  " leaves it too little room for its owner watch and one thread per connection (this "
                  "process's and each worker's); fewer workers (n_jobs) or a higher limit fit";
        } else {
            how = ended_how(c);
        }
    }
    return "the run's shared-state service (process " + pid + ") ended during the run" +
           (how.empty() ? "" : ", " + how) +
           ", and the run's task runs record, lock and event with it; a new run starts a new service";
}

bool service_ended(py::handle manager) {
    py::object process = service_process(manager);
    if (process.is_none() || process.attr("pid").is_none()) return false;
    process.attr("join")(1.0);  // a killed process takes a moment to end
    return !process.attr("exitcode").is_none();
}

namespace {

void end_kept_service() {
    KeptService& kept = kept_service();
    if (!kept.manager || kept.generation != pv::forks::generation()) return;
    py::object manager = std::move(kept.manager);
    kept.manager = py::object();
    kept.holders = 0;
    try {
        // the manager's own finalizer: a shutdown request, then SIGTERM, then SIGKILL
        py::object shutdown = pv::errors::attr_or_none(manager, "shutdown");
        if (!shutdown.is_none()) shutdown();
    } catch (...) {
        end_half_started(manager);
        throw;
    }
}

}  // namespace

}  // namespace pv::parallel
