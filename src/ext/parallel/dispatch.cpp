// A pool run's dispatch of its dates and the way back of their results: see
// dispatch.hpp.
#include "parallel/dispatch.hpp"

#include "_ext/function.hpp"
#include "_ext/import_state.hpp"
#include "data/native/kept_days.hpp"
#include "data/native/memory.hpp"
#include "native/forks.hpp"
#include "native/pages.hpp"
#include "native/regular_file.hpp"
#include "parallel/common.hpp"
#include "parallel/helpers.hpp"
#include "parallel/run/warnings.hpp"
#include "py/schema.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

namespace pv::parallel {

namespace {

constexpr const char* kStoredPrefix = "result-";
constexpr std::uint64_t kClaimsMagic = 0x7076636c61696d73ULL;  // "pvclaims"

// The claims file: this header, then per date the monotonic clock's reading
// as it was claimed (nanoseconds; 0 not yet written), then per date the
// process id of the worker that claimed it, then per date one byte: 0 free,
// 1 claimed, 2 done (its result or failure stored, or found no room).
struct ClaimsHeader {
    std::uint64_t magic;
    std::uint64_t dates;
    std::uint64_t workers;
    std::int64_t failed;  // the earliest failed date's position, `dates` while none failed: then no date is claimed
};

std::size_t claims_size(std::size_t dates) {
    return sizeof(ClaimsHeader) + dates * (sizeof(std::int64_t) + sizeof(std::int32_t) + 1);
}

[[noreturn]] void raise_os_error(const std::string& text) {
    PyErr_SetObject(PyExc_OSError, py::str(text).ptr());
    throw py::error_already_set();
}

// Where the date at `position` stores its result in `folder`: the claims
// file's name and the position ("<claims>-<position>" beside the claims file).
std::string stored_path(const std::string& folder, const std::string& claims, std::size_t position) {
    const std::size_t slash = claims.rfind('/');
    return folder + "/" + (slash == std::string::npos ? claims : claims.substr(slash + 1)) + "-" +
           std::to_string(position);
}

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : slash == 0 ? std::string("/") : path.substr(0, slash);
}

// A path as the file system takes it, as the text os.fsdecode gives, for messages.
py::object fs_text(const std::string& path) {
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

// A file of the run's folder opened for reading or writing as only this
// user's own regular file: never through a link, never blocking (a FIFO put in
// its place opens at once and is refused), with one link. Empty on success,
// else what the path is instead.
std::string check_own_file(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return std::string("could not be looked at: ") + std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return std::string("is ") + (S_ISDIR(st.st_mode) ? "a folder" : special_file_kind(st.st_mode)) + ", not a regular file";
    if (st.st_uid != ::geteuid()) return "belongs to another user";
    if (st.st_nlink != 1) return "has another link to it";
    return "";
}

std::string open_failure(int error) {
    return error == ELOOP ? "is a symbolic link" : std::string("could not be opened: ") + std::strerror(error);
}

// ---- the worker's side -------------------------------------------------------------

// What a worker holds for the run it works on: the claims file mapped, its
// last date, and the day blocks kept for its next one. Made and released with
// the interpreter lock held.
struct WorkerRun {
    py::object run;  // the run's token
    std::string claims;
    void* map = nullptr;
    std::size_t length = 0;
    std::int64_t last = -1;
    std::optional<pv::data::KeepDaysForRun> keep_days;

    double last_seconds = 0;  // how long its last date took

    ClaimsHeader& header() const { return *static_cast<ClaimsHeader*>(map); }
    std::int64_t* starts() const {
        return reinterpret_cast<std::int64_t*>(static_cast<char*>(map) + sizeof(ClaimsHeader));
    }
    std::int32_t* pids() const {
        return reinterpret_cast<std::int32_t*>(static_cast<char*>(map) + sizeof(ClaimsHeader) +
                                               header().dates * sizeof(std::int64_t));
    }
    std::uint8_t* flags() const {
        return static_cast<std::uint8_t*>(map) + sizeof(ClaimsHeader) +
               header().dates * (sizeof(std::int64_t) + sizeof(std::int32_t));
    }
    std::int64_t dates() const { return static_cast<std::int64_t>(header().dates); }
    // The dates that may still be claimed: none once a date has failed.
    std::int64_t limit() const {
        return std::atomic_ref<std::int64_t>(header().failed).load() < dates() ? 0 : dates();
    }
    bool take(std::int64_t i) const {
        std::uint8_t free = 0;
        if (!std::atomic_ref<std::uint8_t>(flags()[i]).compare_exchange_strong(free, 1)) return false;
        std::atomic_ref<std::int64_t>(starts()[i]).store(now());
        std::atomic_ref<std::int32_t>(pids()[i]).store(static_cast<std::int32_t>(::getpid()));
        return true;
    }
    void done(std::int64_t i) const { std::atomic_ref<std::uint8_t>(flags()[i]).store(2); }
    bool claimed(std::int64_t i) const { return std::atomic_ref<std::uint8_t>(flags()[i]).load() != 0; }
    // Whether the date was claimed at least `seconds` ago.
    bool begun_before(std::int64_t i, double seconds) const {
        const std::int64_t start = std::atomic_ref<std::int64_t>(starts()[i]).load();
        return start != 0 && static_cast<double>(now() - start) >= seconds * 1e9;
    }
    static std::int64_t now() {
        timespec t{};
        ::clock_gettime(CLOCK_MONOTONIC, &t);
        return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    }

    WorkerRun() = default;
    WorkerRun(const WorkerRun&) = delete;
    WorkerRun& operator=(const WorkerRun&) = delete;
    ~WorkerRun() {
        keep_days.reset();
        if (map) ::munmap(map, length);
    }
};

// The run this worker works on. Each task holds its run while it runs: its
// per-date function may begin another run in this process (its own pool of
// one), which then becomes the worker's, and the task goes on writing to the
// claims it mapped. A run goes once no task holds it and the worker has
// joined another.
std::shared_ptr<WorkerRun>& worker_run() {
    static auto* w = new std::shared_ptr<WorkerRun>();  // never destroyed
    static std::uint64_t generation = pv::forks::generation();
    if (generation != pv::forks::generation()) {  // a forked child's run is not its parent's
        w = new std::shared_ptr<WorkerRun>();  // the parent's is left as it is: its kept blocks are the parent's
        generation = pv::forks::generation();
    }
    return *w;
}

// The run's claims file, mapped once per worker and run.
std::shared_ptr<WorkerRun> join_run(py::handle run, const std::string& claims, std::size_t dates) {
    if (const std::shared_ptr<WorkerRun> held = worker_run()) {  // held while compared: __eq__ may run Python
        const int same = PyObject_RichCompareBool(held->run.ptr(), run.ptr(), Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (same && held->claims == claims) return held;
    }
    worker_run().reset();
    auto w = std::make_shared<WorkerRun>();
    const int fd = ::open(claims.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) raise_os_error("the run's claims file " + claims + " " + open_failure(errno));
    std::string wrong = check_own_file(fd);
    struct stat st;
    const std::size_t expected = claims_size(dates);
    if (wrong.empty() && (::fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) != expected))
        wrong = "has another size than the run's " + std::to_string(dates) + " dates need";
    void* map = wrong.empty() ? ::mmap(nullptr, expected, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (wrong.empty() && map == MAP_FAILED) wrong = std::string("could not be mapped: ") + std::strerror(errno);
    ::close(fd);
    if (!wrong.empty()) raise_os_error("the run's claims file " + claims + " " + wrong);
    if (static_cast<ClaimsHeader*>(map)->magic != kClaimsMagic || static_cast<ClaimsHeader*>(map)->dates != dates) {
        ::munmap(map, expected);
        raise_os_error("the run's claims file " + claims + " is not the run's");
    }
    w->map = map;
    w->length = expected;
    w->claims = claims;
    w->run = py::reinterpret_borrow<py::object>(run);
    worker_run() = w;
    return w;
}

// The date this worker runs next: its next consecutive date while that is
// free; else the start of one of the even shares of the dates (one per worker)
// that no worker has begun; else the middle of the longest run of free dates,
// when it holds three dates or more. A shorter run, which the worker on the
// date before it will walk into, is taken (its last date) only once that
// worker has spent on its date kOverdue times as long as this one's last date
// took (a worker with no date yet in the run takes none): a date taken out of
// another worker's share reads its window's other days again, so it is taken
// only where that worker is plainly slower (a costly date), not where dates of
// about one cost end a moment apart. Meanwhile the worker waits. -1: none is
// left.
constexpr double kOverdue = 1.5;

std::int64_t claim(WorkerRun& w, bool any_date_yet) {
    if (w.last >= 0 && w.last + 1 < w.limit() && w.take(w.last + 1)) return w.last + 1;
    const std::int64_t n = w.dates(), shares = static_cast<std::int64_t>(std::max<std::uint64_t>(1, w.header().workers));
    while (true) {
        const std::int64_t limit = w.limit();
        for (std::int64_t k = 0; k < shares; ++k) {
            const std::int64_t start = k * n / shares;
            if (start < limit && !w.claimed(start) && w.take(start)) return start;
        }
        std::int64_t best = -1, best_length = 0, overdue = -1;
        bool any = false;
        for (std::int64_t i = 0; i < limit;) {
            if (w.claimed(i)) {
                ++i;
                continue;
            }
            any = true;
            std::int64_t j = i;
            while (j < limit && !w.claimed(j)) ++j;
            if (j - i > best_length) {
                best = i;
                best_length = j - i;
            }
            if (j - i <= 2 && overdue < 0 && any_date_yet && (i == 0 || w.begun_before(i - 1, kOverdue * w.last_seconds)))
                overdue = j - 1;
            i = j;
        }
        if (!any) return -1;
        const std::int64_t at = best_length >= 3 ? best + best_length / 2 : overdue;
        if (at >= 0) {
            if (w.take(at)) return at;
            continue;
        }
        {
            py::gil_scoped_release unlocked;
            ::usleep(10'000);
        }
        if (PyErr_CheckSignals() < 0) throw py::error_already_set();
    }
}

bool any_left(const WorkerRun& w) {
    const std::int64_t limit = w.limit();
    for (std::int64_t i = 0; i < limit; ++i)
        if (!w.claimed(i)) return true;
    return false;
}

// A failed date: no worker claims a date from now on.
void note_failure(WorkerRun& w, std::int64_t position) {
    std::atomic_ref<std::int64_t> failed(w.header().failed);
    std::int64_t now = failed.load();
    while (position < now && !failed.compare_exchange_weak(now, position)) {
    }
}

// Why a folder could not take a date's result: the error, how much of the
// result was written when it came, and the room the folder had left then
// (-1: not known).
struct Shortfall {
    int error = 0;
    long long written = 0, room = -1;
};

long long room_of(int fd) {
    struct statvfs fs;
    if (::fstatvfs(fd, &fs) != 0) return -1;
    return static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize);
}

// The date's result (or failure) pickled into its own new file, as the pool
// would pickle it into its pipe, after the date's warnings (`warned`, a small
// pickle of its own, so that they can be read without the result). False where
// the folder has no room for it (or no file can be made there), with what it
// lacked in `why`.
bool store(const std::string& path, py::handle warned, py::handle value, py::handle date, Shortfall& why) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno != EEXIST) {
            why.error = errno;
            const int folder = ::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            why.room = folder < 0 ? -1 : room_of(folder);
            if (folder >= 0) ::close(folder);
            return false;
        }
        raise_os_error("the result of the date " + pv::ops::str_text(date) + " cannot be stored: " + path +
                       " is there already, and this run did not make it");
    }
    py::object file;
    try {
        file = py::module_::import("io").attr("open")(fd, "wb", py::arg("buffering") = 1 << 20);
    } catch (...) {
        ::close(fd);  // not yet owned by a file object
        ::unlink(path.c_str());
        throw;
    }
    try {
        py::object dump = py::module_::import("joblib.externals.loky.backend.reduction").attr("dump");
        dump(warned, file);
        dump(value, file);
        file.attr("close")();
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_OSError)) {
            // no room (or another failing write): what was written and what was left, before the file goes
            py::object code = pv::errors::attr_or_none(e.value(), "errno");
            why.error = PyLong_Check(code.ptr()) ? code.cast<int>() : EIO;
            struct stat st;
            why.written = ::fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
            why.room = room_of(fd);
        }
        try {
            file.attr("close")();
        } catch (py::error_already_set& again) {
            // the file goes either way (its failing flush says nothing new); a Ctrl-C that lands here
            // still reaches the caller
            if (!pv::errors::ordinary(again))
                pv::errors::set_aside(again, "closing a date's result file that could not be written");
        }
        ::unlink(path.c_str());
        if (e.matches(PyExc_OSError)) return false;
        throw;
    }
    return true;
}

// `_parallel_run_date(run, initializer, parallel_function, dates, args,
// claims, spare, filters=None)`: one task of a pool run. The worker claims its date in the
// run's claims file, runs the per-date function on it with `args` (the seven
// arguments after the date) and stores what it returned, or the exception it
// raised, beside the claims file, or, where that folder has no room, in the
// run's own folder `spare` (None: none). Returns None where no date was left,
// else (position, failed, where, shortfalls): `where` the folder it is stored
// in (0 the claims file's, 1 `spare`), or -1 where neither took it (the date
// then counts as failed), with per folder what it lacked, (errno, bytes
// written, bytes free). Nothing else travels back through the pool. The
// date's warnings are weighed by the caller's `filters` (caller_filters();
// None: every one is kept).
py::object run_date(const pv::Args<8>& c) {
    const auto [run, initializer, parallel_function, dates, args, claims, spare, filters] = c.bind();
    const pid_t owner = task_owner(run, initializer, parallel_function);
    if (!PyList_Check(dates.ptr()))
        throw py::type_error(std::string("dates must be the run's list of dates, got ") + Py_TYPE(dates.ptr())->tp_name);
    check_task_args(args, "args");
    if (!PyUnicode_Check(claims.ptr()))
        throw py::type_error("claims must be the run's claims file (a str), got " + pv::ops::str_text(py::repr(claims)));
    if (!spare.is_none() && !PyUnicode_Check(spare.ptr()))
        throw py::type_error("spare must be the run's own folder (a str) or None, got " + pv::ops::str_text(py::repr(spare)));
    // the date's warnings, and those of the caller's initializer run for it, go to the caller with its result
    std::optional<DateWarnings> warned(std::in_place, filters);
    begin_worker_task(owner, run, initializer);
    const std::shared_ptr<WorkerRun> joined =
        join_run(run, pv::ops::fs_path(claims), static_cast<std::size_t>(PyList_GET_SIZE(dates.ptr())));
    WorkerRun& w = *joined;
    // a worker's run ends when it has had no task for a moment: it then gives back its dates' memory
    std::optional<pv::pages::WorkerTask> busy;
    if (owner != getpid()) busy.emplace();
    const std::int64_t position = claim(w, w.last >= 0);
    if (position < 0) {
        w.keep_days.reset();
        return py::none();
    }
    w.last = position;
    // the day blocks a date's window shares with the worker's next date are kept while it has dates
    if (!w.keep_days && owner != getpid()) w.keep_days.emplace();
    py::object date = py::reinterpret_borrow<py::list>(dates)[static_cast<std::size_t>(position)];
    const Py_ssize_t rest = PyTuple_GET_SIZE(args.ptr());
    py::tuple full(rest + 1);
    full[0] = date;
    for (Py_ssize_t i = 0; i < rest; ++i) full[static_cast<std::size_t>(i + 1)] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args.ptr(), i));
    py::object value;
    bool failed = false;
    const std::int64_t began = WorkerRun::now();
    try {
        value = call_task(parallel_function, full);
    } catch (py::error_already_set& e) {
        if (!pv::errors::ordinary(e)) throw;
        failed = true;
        note_failure(w, position);
        // with its traceback's text, as the pool sends a task's failure
        if (e.trace()) PyException_SetTraceback(e.value().ptr(), e.trace().ptr());
        value = py::module_::import("joblib.externals.loky.process_executor").attr("_ExceptionWithTraceback")(e.value());
    }
    const py::list warnings = warned->records();
    warned.reset();
    w.last_seconds = static_cast<double>(WorkerRun::now() - began) / 1e9;
    std::vector<std::string> folders{folder_of(w.claims)};
    if (!spare.is_none() && pv::ops::fs_path(spare) != folders[0]) folders.push_back(pv::ops::fs_path(spare));
    std::vector<Shortfall> lacked(folders.size());
    int where = -1;
    for (std::size_t k = 0; k < folders.size() && where < 0; ++k)
        if (store(stored_path(folders[k], w.claims, static_cast<std::size_t>(position)), warnings, value, date,
                  lacked[k]))
            where = static_cast<int>(k);
    value = py::object();
    if (where < 0) note_failure(w, position);  // the date's result is lost: the run fails on it
    // done once stored: a worker that ends before has the date named as the one it ran
    w.done(position);
    if (!any_left(w)) w.keep_days.reset();
    py::tuple shortfalls(lacked.size());
    for (std::size_t k = 0; k < lacked.size(); ++k)
        shortfalls[k] = py::make_tuple(lacked[k].error, lacked[k].written, lacked[k].room);
    return py::make_tuple(position, failed, where, shortfalls);
}
PV_PRIVATE("_parallel_run_date(run, initializer, parallel_function, dates, args, claims, spare, filters=None)", run_date);

// ---- the owner's side --------------------------------------------------------------

// A date's stored warnings and result, read once and removed: the result only
// where `whole` (a run that fails takes only the warnings of the dates before
// the failed one).
struct Stored {
    py::object warnings, value;
};
Stored load_stored(const std::string& path, py::handle date, bool whole = true) {
    const std::string what = "the result of the date " + pv::ops::str_text(date) + " (" + path + ")";
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) raise_os_error(what + " " + open_failure(errno));
    const std::string wrong = check_own_file(fd);
    if (!wrong.empty()) {
        ::close(fd);
        raise_os_error(what + " " + wrong + ": only a file the run's worker made is read");
    }
    ::unlink(path.c_str());
    py::object file;
    try {
        file = py::module_::import("io").attr("open")(fd, "rb", py::arg("buffering") = 1 << 20);
    } catch (...) {
        ::close(fd);
        throw;
    }
    Stored loaded;
    try {
        py::object load = py::module_::import("pickle").attr("load");
        loaded.warnings = load(file);
        if (whole) loaded.value = load(file);
    } catch (py::error_already_set& e) {
        file.attr("close")();
        if (pv::errors::ordinary(e)) pv::schema::add_note(e, "raised while loading " + what + ", stored by its worker");
        throw;
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return loaded;
}

}  // namespace

py::object new_date_claims(py::handle folder, std::size_t dates, std::size_t workers, std::string& why) {
    if (!PyUnicode_Check(folder.ptr())) return py::none();
    std::string path = pv::ops::fs_path(folder) + "/" + kStoredPrefix + "XXXXXX";
    bool made = false;
    int error = 0;
    {
        py::gil_scoped_release unlocked;
        const int fd = ::mkostemp(path.data(), O_CLOEXEC);  // made exclusively, this user's only
        if (fd >= 0) {
            const ClaimsHeader header{kClaimsMagic, dates, std::max<std::size_t>(1, workers), static_cast<std::int64_t>(dates)};
            made = ::ftruncate(fd, static_cast<off_t>(claims_size(dates))) == 0 &&
                   ::pwrite(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
            if (!made) error = errno;
            ::close(fd);
            if (!made) ::unlink(path.c_str());
        } else {
            error = errno;
        }
    }
    if (!made) why = pv::ops::str_text(folder) + " (" + std::strerror(error) + ")";
    if (!made) return py::none();
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (!text) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

namespace {

// The error of a date whose result (or failure) no folder of the run took.
[[noreturn]] void raise_not_stored(py::handle date, bool failed, const std::vector<std::string>& folders,
                                   const std::string& own, const py::tuple& shortfalls) {
    std::string text = std::string("the ") + (failed ? "failure" : "result") + " of the date " +
                       pv::ops::str_text(date) + " could not be stored in any folder of the run:";
    for (std::size_t k = 0; k < folders.size() && k < shortfalls.size(); ++k) {
        const py::tuple lacked = py::reinterpret_borrow<py::tuple>(shortfalls[k]);
        const int error = lacked[0].cast<int>();
        const long long written = lacked[1].cast<long long>(), room = lacked[2].cast<long long>();
        text += std::string(k ? "; " : " ") + (folders[k] == own ? "the run's own folder " : "the pool folder ") +
                pv::ops::str_text(fs_text(folders[k])) + " (" + std::strerror(error);
        if (room >= 0) text += ", " + pv::data::memory_text(static_cast<double>(room)) + " free";
        if (written > 0) text += ", after " + pv::data::memory_text(static_cast<double>(written)) + " of it were written";
        text += ")";
    }
    text += ". A result never travels back through the pool's pipe: more room in the pool folder (joblib's "
            "temp_folder, JOBLIB_TEMP_FOLDER or /dev/shm) or in the temporary folder (TMPDIR) lets the date run";
    raise_os_error(text);
}

}  // namespace

py::list collect_results(const py::list& returns, const std::string& claims, py::handle spare, std::size_t dates,
                         const py::list& date_texts) {
    struct Day {
        bool ran = false, failed = false, raised = false;  // failed: raised, or not stored
        int where = -1;
        py::tuple shortfalls;
    };
    std::vector<std::string> folders{folder_of(claims)};
    if (PyUnicode_Check(spare.ptr()) && pv::ops::fs_path(spare) != folders[0]) folders.push_back(pv::ops::fs_path(spare));
    std::vector<Day> days(dates);
    for (py::handle r : returns) {
        if (r.is_none()) continue;
        const py::tuple t = py::reinterpret_borrow<py::tuple>(r);
        const auto position = t[0].cast<std::size_t>();
        if (position >= dates || days[position].ran)
            throw std::runtime_error("the pool's tasks ran the date at position " + std::to_string(position) +
                                     " of " + std::to_string(dates) + " twice or beyond the run's dates");
        const int where = t[2].cast<int>();
        if (where >= static_cast<int>(folders.size()))
            throw std::runtime_error("the pool's task stored the date at position " + std::to_string(position) +
                                     " in a folder the run does not have");
        const bool raised = truth(t[1]);
        days[position] = {true, raised || where < 0, raised, where, py::reinterpret_borrow<py::tuple>(t[3])};
    }
    auto stored_of = [&](std::size_t i, bool whole) {
        return load_stored(stored_path(folders[static_cast<std::size_t>(days[i].where)], claims, i), date_texts[i],
                           whole);
    };
    // The dates' warnings reach the caller as a one-job run gives them: date by
    // date in the dates' order, up to the date whose error the run raises.
    std::size_t failed = 0;
    while (failed < dates && !days[failed].failed) ++failed;
    if (failed < dates) {
        for (std::size_t i = 0; i < failed; ++i)
            if (days[i].ran) reissue_warnings(stored_of(i, false).warnings);
        // the earliest failed date's error among the dates that ran, as the pool raises a task's
        if (days[failed].where < 0)
            raise_not_stored(date_texts[failed], days[failed].raised, folders,
                             PyUnicode_Check(spare.ptr()) ? pv::ops::fs_path(spare) : std::string(),
                             days[failed].shortfalls);
        Stored stored = stored_of(failed, true);
        reissue_warnings(stored.warnings);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(stored.value.ptr())), stored.value.ptr());
        throw py::error_already_set();
    }
    py::list results;
    for (std::size_t i = 0; i < dates; ++i) {
        if (!days[i].ran)
            throw std::runtime_error("no task of the pool ran the date " + pv::ops::str_text(date_texts[i]));
        Stored stored = stored_of(i, true);
        reissue_warnings(stored.warnings);
        results.append(stored.value);
    }
    return results;
}

std::vector<std::pair<long long, std::size_t>> unstored_dates(const std::string& claims, std::size_t dates) noexcept {
    std::vector<std::pair<long long, std::size_t>> found;
    const int fd = ::open(claims.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return found;
    const std::size_t size = claims_size(dates);
    struct stat st;
    std::vector<char> bytes;
    if (check_own_file(fd).empty() && ::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) == size) {
        bytes.resize(size);
        if (::pread(fd, bytes.data(), size, 0) != static_cast<ssize_t>(size)) bytes.clear();
    }
    ::close(fd);
    if (bytes.empty()) return found;
    ClaimsHeader header;
    std::memcpy(&header, bytes.data(), sizeof header);
    if (header.magic != kClaimsMagic || header.dates != dates) return found;
    const char* pids = bytes.data() + sizeof(ClaimsHeader) + dates * sizeof(std::int64_t);
    const char* flags = pids + dates * sizeof(std::int32_t);
    for (std::size_t i = 0; i < dates; ++i) {
        if (flags[i] != 1) continue;
        std::int32_t pid = 0;
        std::memcpy(&pid, pids + i * sizeof pid, sizeof pid);
        found.emplace_back(pid, i);
    }
    return found;
}

void remove_stored_results(py::handle folder) noexcept {
    if (!PyUnicode_Check(folder.ptr())) return;
    Py_ssize_t length = 0;
    const char* text = PyUnicode_AsUTF8AndSize(folder.ptr(), &length);
    if (!text) {
        PyErr_Clear();  // a path mkdtemp made is plain text: this one is no folder of ours
        return;
    }
    const std::string path(text, static_cast<std::size_t>(length));
    py::gil_scoped_release unlocked;
    const int dir_fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) return;
    DIR* dir = ::fdopendir(dir_fd);
    if (!dir) {
        ::close(dir_fd);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir))
        if (std::string(e->d_name).rfind(kStoredPrefix, 0) == 0) names.emplace_back(e->d_name);
    for (const std::string& name : names) {
        struct stat st;
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode) &&
            st.st_uid == ::geteuid())
            ::unlinkat(dir_fd, name.c_str(), 0);
    }
    ::closedir(dir);
}

namespace {

// What a task of a pool of threads returns: (marker, state, its result or
// error, its warnings), state kNotBegun, kDone or kFailed.
enum TaskState { kNotBegun = 0, kDone = 1, kFailed = 2 };

}  // namespace

StoppingTasks stop_on_failure(py::object task, py::object filters) {
    auto failed = std::make_shared<std::atomic<bool>>(false);
    auto left = std::make_shared<bool>(false);
    py::object marker = py::module_::import("builtins").attr("object")();
    py::cpp_function stopping(
        [task, failed, left, marker, filters](py::args args) -> py::object {
            if (failed->load()) return py::make_tuple(marker, int(kNotBegun), py::none(), py::list());
            // the date's warnings wait for its turn in the dates' order (see results_in_order)
            DateWarnings warned(filters, true, left);
            try {
                py::object value = task(*args);
                return py::make_tuple(marker, int(kDone), value, warned.records());
            } catch (py::error_already_set& e) {
                if (!pv::errors::ordinary(e)) throw;
                failed->store(true);
                if (e.trace()) PyException_SetTraceback(e.value().ptr(), e.trace().ptr());
                return py::make_tuple(marker, int(kFailed), e.value(), warned.records());
            }
        },
        py::name("run_task_stopping_on_failure"));
    return {stopping, marker, failed, left};
}

void StoppingTasks::leave() noexcept {
    if (failed) failed->store(true);
    leave_dates(left);
}

py::list results_in_order(const py::list& returns, py::handle marker) {
    py::list results;
    for (py::handle r : returns) {
        if (!PyTuple_Check(r.ptr()) || PyTuple_GET_SIZE(r.ptr()) != 4 || PyTuple_GET_ITEM(r.ptr(), 0) != marker.ptr())
            throw std::runtime_error("a task of the pool of threads returned something else than its date's result");
        const long state = PyLong_AsLong(PyTuple_GET_ITEM(r.ptr(), 1));
        if (state == kNotBegun) continue;  // after a failure: the run raises it below
        reissue_warnings(PyTuple_GET_ITEM(r.ptr(), 3));
        PyObject* value = PyTuple_GET_ITEM(r.ptr(), 2);
        if (state == kFailed) {
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value)), value);
            throw py::error_already_set();
        }
        results.append(value);
    }
    return results;
}

py::object run_date_function() {
    PyObject* f = PyDict_GetItemString(pv::g_root_dict, "_parallel_run_date");
    if (!f) throw py::import_error("parvane._ext has no _parallel_run_date");
    return py::reinterpret_borrow<py::object>(f);
}

}  // namespace pv::parallel
