// A pool run's dispatch of its dates and the way back of their results: see
// dispatch.hpp.
#include "parallel/dispatch.hpp"

#include "_ext/function.hpp"
#include "_ext/import_state.hpp"
#include "data/native/kept_days.hpp"
#include "native/forks.hpp"
#include "native/pages.hpp"
#include "native/regular_file.hpp"
#include "parallel/common.hpp"
#include "parallel/helpers.hpp"
#include "py/schema.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace pv::parallel {

namespace {

constexpr const char* kStoredPrefix = "result-";
constexpr std::uint64_t kClaimsMagic = 0x7076636c61696d73ULL;  // "pvclaims"

// The claims file: this header, then per date the monotonic clock's reading
// as it was claimed (nanoseconds; 0 not yet written), then per date one
// byte: 0 free, 1 claimed, 2 done.
struct ClaimsHeader {
    std::uint64_t magic;
    std::uint64_t dates;
    std::uint64_t workers;
    std::int64_t stop;  // no date at or after this position is claimed (the earliest failed date's)
};

std::size_t claims_size(std::size_t dates) { return sizeof(ClaimsHeader) + dates * (sizeof(std::int64_t) + 1); }

[[noreturn]] void raise_os_error(const std::string& text) {
    PyErr_SetObject(PyExc_OSError, py::str(text).ptr());
    throw py::error_already_set();
}

std::string stored_path(const std::string& claims, std::size_t position) {
    return claims + "-" + std::to_string(position);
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
// last date, and the day blocks kept for its next one.
struct WorkerRun {
    PyObject* run = nullptr;  // the run's token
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
    std::uint8_t* flags() const {
        return static_cast<std::uint8_t*>(map) + sizeof(ClaimsHeader) + header().dates * sizeof(std::int64_t);
    }
    std::int64_t dates() const { return static_cast<std::int64_t>(header().dates); }
    std::int64_t limit() const {
        return std::min(dates(), std::atomic_ref<std::int64_t>(header().stop).load());
    }
    bool take(std::int64_t i) const {
        std::uint8_t free = 0;
        if (!std::atomic_ref<std::uint8_t>(flags()[i]).compare_exchange_strong(free, 1)) return false;
        std::atomic_ref<std::int64_t>(starts()[i]).store(now());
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

    void end() {
        keep_days.reset();
        if (map) ::munmap(map, length);
        map = nullptr;
        last = -1;
        last_seconds = 0;
        Py_CLEAR(run);
        claims.clear();
    }
};

WorkerRun& worker_run() {
    static auto* w = new WorkerRun();  // never destroyed
    static std::uint64_t generation = pv::forks::generation();
    if (generation != pv::forks::generation()) {  // a forked child's run is not its parent's
        w = new WorkerRun();  // the parent's is left as it is: its kept blocks are the parent's
        generation = pv::forks::generation();
    }
    return *w;
}

// The run's claims file, mapped once per worker and run.
WorkerRun& join_run(py::handle run, const std::string& claims, std::size_t dates) {
    WorkerRun& w = worker_run();
    if (w.run) {
        const int same = PyObject_RichCompareBool(w.run, run.ptr(), Py_EQ);
        if (same < 0) throw py::error_already_set();
        if (same && w.claims == claims) return w;
    }
    w.end();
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
    w.map = map;
    w.length = expected;
    w.claims = claims;
    w.run = Py_NewRef(run.ptr());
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

void stop_after(WorkerRun& w, std::int64_t position) {
    std::atomic_ref<std::int64_t> stop(w.header().stop);
    std::int64_t now = stop.load();
    while (position < now && !stop.compare_exchange_weak(now, position)) {
    }
}

// The date's result (or failure) pickled into its own new file, as the pool
// would pickle it into its pipe. False where the folder has no room for it (or
// no file can be made there): the result then travels through the pool.
bool store(const std::string& path, py::handle value, py::handle date) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno != EEXIST) return false;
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
        py::module_::import("joblib.externals.loky.backend.reduction").attr("dump")(value, file);
        file.attr("close")();
    } catch (py::error_already_set& e) {
        try {
            file.attr("close")();
        } catch (py::error_already_set&) {
        }
        ::unlink(path.c_str());
        if (e.matches(PyExc_OSError)) return false;  // no room: through the pool, as it sends results
        throw;
    }
    return true;
}

// `_parallel_run_date(run, initializer, parallel_function, dates, args,
// claims)`: one task of a pool run. The worker claims its date in the run's
// claims file, runs the per-date function on it with `args` (the seven
// arguments after the date) and stores what it returned, or the exception it
// raised, beside the claims file. Returns (position, failed), None where no
// date was left, or (position, failed, value) where the value could not be stored.
py::object run_date(const pv::Args<6>& c) {
    const auto [run, initializer, parallel_function, dates, args, claims] = c.bind();
    const pid_t owner = task_owner(run, initializer, parallel_function);
    if (!PyList_Check(dates.ptr()))
        throw py::type_error(std::string("dates must be the run's list of dates, got ") + Py_TYPE(dates.ptr())->tp_name);
    check_task_args(args, "args");
    if (!PyUnicode_Check(claims.ptr()))
        throw py::type_error("claims must be the run's claims file (a str), got " + py::repr(claims).cast<std::string>());
    begin_worker_task(owner, run, initializer);
    WorkerRun& w = join_run(run, claims.cast<std::string>(), static_cast<std::size_t>(PyList_GET_SIZE(dates.ptr())));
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
        stop_after(w, position);
        // with its traceback's text, as the pool sends a task's failure
        if (e.trace()) PyException_SetTraceback(e.value().ptr(), e.trace().ptr());
        value = py::module_::import("joblib.externals.loky.process_executor").attr("_ExceptionWithTraceback")(e.value());
    }
    w.last_seconds = static_cast<double>(WorkerRun::now() - began) / 1e9;
    w.done(position);
    const bool stored = store(stored_path(w.claims, static_cast<std::size_t>(position)), value, date);
    if (!any_left(w)) w.keep_days.reset();
    if (stored) return py::make_tuple(position, failed);
    return py::make_tuple(position, failed, value);
}
PV_PRIVATE("_parallel_run_date(run, initializer, parallel_function, dates, args, claims)", run_date);

// ---- the owner's side --------------------------------------------------------------

// A date's stored result, read once and removed.
py::object load_stored(const std::string& path, py::handle date) {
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
    py::object loaded;
    try {
        loaded = py::module_::import("pickle").attr("load")(file);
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

py::object new_date_claims(py::handle folder, std::size_t dates, std::size_t workers) {
    if (!PyUnicode_Check(folder.ptr())) return py::none();
    std::string path = folder.cast<std::string>() + "/" + kStoredPrefix + "XXXXXX";
    bool made = false;
    {
        py::gil_scoped_release unlocked;
        const int fd = ::mkostemp(path.data(), O_CLOEXEC);  // made exclusively, this user's only
        if (fd >= 0) {
            const ClaimsHeader header{kClaimsMagic, dates, std::max<std::size_t>(1, workers), static_cast<std::int64_t>(dates)};
            made = ::ftruncate(fd, static_cast<off_t>(claims_size(dates))) == 0 &&
                   ::pwrite(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
            ::close(fd);
            if (!made) ::unlink(path.c_str());
        }
    }
    return made ? py::object(py::str(path)) : py::object(py::none());
}

py::list collect_results(const py::list& returns, const std::string& claims, std::size_t dates,
                         const py::list& date_texts) {
    struct Day {
        bool ran = false, failed = false;
        py::object value;  // one that travelled through the pool
    };
    std::vector<Day> days(dates);
    for (py::handle r : returns) {
        if (r.is_none()) continue;
        const py::tuple t = py::reinterpret_borrow<py::tuple>(r);
        const auto position = t[0].cast<std::size_t>();
        if (position >= dates || days[position].ran)
            throw std::runtime_error("the pool's tasks ran the date at position " + std::to_string(position) +
                                     " of " + std::to_string(dates) + " twice or beyond the run's dates");
        days[position] = {true, truth(t[1]), t.size() > 2 ? py::object(t[2]) : py::object()};
    }
    auto value_of = [&](std::size_t i) {
        return days[i].value ? days[i].value : load_stored(stored_path(claims, i), date_texts[i]);
    };
    for (std::size_t i = 0; i < dates; ++i) {
        if (!days[i].failed) continue;
        // the earliest date's failure, as the pool raises a task's
        py::object error = value_of(i);
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
        throw py::error_already_set();
    }
    py::list results;
    for (std::size_t i = 0; i < dates; ++i) {
        if (!days[i].ran)
            throw std::runtime_error("no task of the pool ran the date " + pv::ops::str_text(date_texts[i]));
        results.append(value_of(i));
        days[i].value = py::object();
    }
    return results;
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

py::object run_date_function() {
    PyObject* f = PyDict_GetItemString(pv::g_root_dict, "_parallel_run_date");
    if (!f) throw py::import_error("parvane._ext has no _parallel_run_date");
    return py::reinterpret_borrow<py::object>(f);
}

}  // namespace pv::parallel
