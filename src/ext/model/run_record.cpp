// The record of a model directory's run and the writer's lock (run_record.hpp).
#include "model/run_record.hpp"

#include "loss/params.hpp"
#include "model/native/digest.hpp"
#include "tools/files.hpp"
#include "model/store_text.hpp"
#include "py/schema.hpp"

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace pv::model {

namespace {

py::str record_path(py::handle model_dir) { return cat(model_dir, "/", kRecordFile); }
py::str lock_path(py::handle dir) { return cat(dir, "/", kLockFile); }

// Raises ValueError with `what` as the reason and does not return, so callers go on as if the
// tested condition holds.
[[noreturn]] void malformed(py::handle path, const char* what) {
    PyErr_Format(PyExc_ValueError,
                 "'%S' is no run record this version can read (%s): remove it to read the directory as one "
                 "without a record, or write the directory again",
                 path.ptr(), what);
    throw py::error_already_set();
}

bool is_dict(py::handle o) { return PyDict_Check(o.ptr()); }
bool is_list(py::handle o) { return PyList_Check(o.ptr()); }

// Whether another open file description holds the lock of `dir` now.
bool lock_held(py::handle dir) {
    const std::string name = fs_path(lock_path(dir));
    // Opened without O_CREAT, so probing leaves no lock file behind, and a directory without one
    // counts as not held. The fresh open matters: flock works per open file description, so even a
    // lock taken elsewhere in this process is seen.
    const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    bool held = false;
    // A shared request conflicts with the writer's exclusive lock but not with other probes. Only
    // EWOULDBLOCK proves a holder; any other failure reads as not held.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) held = errno == EWOULDBLOCK;
    ::close(fd);  // releases the probe's own lock, if it got one
    return held;
}

// The process id a lock file holds, as text ("an unknown process" when empty).
std::string holder_of(int fd) {
    char buf[32] = {0};
    // Reads at offset 0 whatever the file position, at most 31 bytes. A failed or empty read
    // leaves the text empty and so gives the unknown process.
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    std::string pid = n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    return pid.empty() ? std::string("an unknown process") : "process " + pid;
}

// A value as JSON would give it back: tuples become lists, NumPy numbers plain
// numbers, anything else JSON cannot hold its text; so what a run attaches
// compares equal to what a record read back holds.
py::object as_json_value(py::handle value) {
    py::module_ json = py::module_::import("json");
    py::cpp_function fallback([](py::handle o) -> py::object {
        if (py::hasattr(o, "item") && py::hasattr(o, "dtype")) return o.attr("item")();
        return py::str(o);
    });
    // The round trip does the conversion: (0, 1) comes back as [0, 1], and an integer dict key 1
    // as the text "1". The fallback is called only for values json cannot write itself.
    return json.attr("loads")(json.attr("dumps")(value, py::arg("default") = fallback));
}

// ["key"] (a text key in double quotes, as JSON writes it).
std::string key_text(py::handle key) {
    return "[" + py::module_::import("json").attr("dumps")(key).cast<std::string>() + "]";
}

void write_record(py::handle model_dir, py::handle record) {
    save_data(record, py::str(""), "json", record_path(model_dir));
}

}  // namespace

namespace {

// The last complete record read, by the identity of its file (device, inode,
// size, modification time). A load reads the record at every step and an
// export or reuse at every model text; a record is only ever replaced whole
// (a new file renamed into place), so an unchanged identity is an unchanged
// record. Held for the process, never freed (it may outlive the interpreter).
struct LastRecord {
    // Both stay null until a first complete record is read, which is why the reader tests identity
    // before comparing it.
    py::object identity, record;
};
LastRecord& last_record() {
    static LastRecord* last = new LastRecord();
    return *last;
}

py::object record_identity(py::handle path) {
    try {
        py::object st = os().attr("stat")(path);
        // The path is part of the identity, so the records of two directories cannot be taken for
        // each other.
        return py::make_tuple(path, st.attr("st_dev"), st.attr("st_ino"), st.attr("st_size"), st.attr("st_mtime_ns"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return py::none();  // the read below raises what is wrong
    }
}

}  // namespace

// Returns None where the directory has no record, and otherwise a complete record whose shape was
// checked; every other state raises. The callers below rely on that and index its keys without
// testing them again.
py::object read_run_record(py::handle model_dir) {
    py::str path = record_path(model_dir);
    // lexists also counts a dangling link as present, so such a record goes on to the read instead
    // of passing for a directory without one.
    if (!truth(os().attr("path").attr("lexists")(path))) return py::none();
    // The identity must be taken before the read. If the file is replaced in between, the new
    // content is kept under the old identity, and the next call sees a difference and reads again;
    // the other order could pin old content to the new identity.
    py::object identity = record_identity(path);
    LastRecord& last = last_record();
    // Hands out the same Python object each time, so callers must copy it before changing
    // anything.
    if (!identity.is_none() && last.identity && equals(last.identity, identity)) return last.record;
    py::object rec = read_json_file(path);
    if (!is_dict(rec)) malformed(path, "not a JSON object");
    py::object format = rec.attr("get")("format");
    // The type test comes first because 1.0 equals 1 in Python but is not accepted as a format.
    if (!PyLong_Check(format.ptr()) || !equals(format, py::int_(1))) malformed(path, "its \"format\" is not 1");
    py::object state = rec.attr("get")("state");
    // Raises in both branches; the state alone cannot tell a running writer from one that died.
    if (is_text(state, "being written")) {
        py::object writer = rec.attr("get")("writer");
        std::string who = "an unknown process";
        if (is_dict(writer))
            who = "process " + py::str(writer.attr("get")("pid")).cast<std::string>() + " (started " +
                  py::str(writer.attr("get")("started")).cast<std::string>() + ")";
        // The kernel drops a dead writer's lock, so a held lock means the write is still going on,
        // and a free one means it stopped before its complete record.
        if (lock_held(model_dir)) {
            PyErr_Format(PyExc_ValueError,
                         "the model directory '%S' is being written now (by %s): open it once that write has ended",
                         text(model_dir).ptr(), who.c_str());
        } else {
            PyErr_Format(PyExc_ValueError,
                         "the model directory '%S' was being written when its run stopped: write it again (its "
                         "record '%S' still says \"being written\", by %s)",
                         text(model_dir).ptr(), path.ptr(), who.c_str());
        }
        throw py::error_already_set();
    }
    if (!is_text(state, "complete")) malformed(path, "its \"state\" is neither \"being written\" nor \"complete\"");
    // A missing key gives None, which fails the list test like any wrong type.
    for (const char* key : {"ret_cols", "evaluated_symbols", "num_iterations", "signal_idxs"})
        if (!is_list(rec.attr("get")(key))) malformed(path, (std::string("its \"") + key + "\" is not a list").c_str());
    py::object params = rec.attr("get")("parameters");
    if (!params.is_none() && !is_dict(params)) malformed(path, "its \"parameters\" is neither null nor an object");
    py::object files = rec.attr("get")("files");
    if (!is_dict(files)) malformed(path, "its \"files\" is not an object");
    // Only the types are checked here, so that verify_recorded can convert size and crc32 without
    // surprises. The comparison with the files on disk is left to it.
    for (auto [rel, entry] : py::reinterpret_borrow<py::dict>(files)) {
        if (!is_dict(entry) || !PyLong_Check(py::object(entry.attr("get")("size")).ptr()) ||
            !PyUnicode_Check(py::object(entry.attr("get")("crc32")).ptr()))
            malformed(path, ("the entry of \"" + py::str(rel).cast<std::string>() +
                             "\" under \"files\" has no whole \"size\" and text \"crc32\"")
                                .c_str());
    }
    // Reached only by a complete record that passed each check, so a malformed or unfinished one
    // is read again at the next call.
    if (!identity.is_none()) last = {identity, rec};
    return rec;
}

// ---- what the index sees ------------------------------------------------------------------

RecordView::RecordView(py::handle model_dir) : record_(read_run_record(model_dir)), prefix_(cat(model_dir, "/")) {}

namespace {

// `path` below the folder `prefix` (ending in "/"), or None for a path outside it.
py::object relative_to(py::handle prefix, py::handle path) {
    // With prefix "/m/", the path "/m/results/a.txt" gives "results/a.txt". The comparison is of
    // text alone, so both must be spelled the same way; the ending slash keeps "/m2/a.txt" from
    // matching the folder "/m".
    py::str p = text(path);
    if (!truth(p.attr("startswith")(prefix))) return py::none();
    return getitem(p, py::slice(static_cast<py::ssize_t>(py::len(prefix)), PY_SSIZE_T_MAX, 1));
}

}  // namespace

py::object RecordView::relative(py::handle path) const { return relative_to(prefix_, path); }

bool RecordView::has_file(py::handle path) const {
    // The file must exist on disk whatever the record says, so a listed file that was deleted is
    // not reported.
    if (!is_file(path)) return false;
    // Without a record the disk alone decides. With one, files left over from elsewhere, which it
    // does not list, are hidden.
    if (!recorded()) return true;
    py::object rel = relative(path);
    return !rel.is_none() && contains(getitem(record_, "files"), rel);
}

bool RecordView::has_folder(py::handle path) const {
    if (!is_dir(path)) return false;
    if (!recorded()) return true;
    if (!folders_) {  // only the listing of what a load leaves asks, so made at its first question
        py::set folders;
        // The record lists files only, so folders are derived from their paths: "results/a/b.png"
        // adds "results" and "results/a". The last part is the file's own name and is left out by
        // the loop bound.
        for (py::handle rel : getitem(record_, "files")) {
            py::list parts = rel.attr("split")("/");
            py::str folder("");
            for (Py_ssize_t i = 0; i + 1 < static_cast<Py_ssize_t>(py::len(parts)); ++i) {
                folder = i == 0 ? text(parts[static_cast<size_t>(i)]) : cat(folder, "/", parts[static_cast<size_t>(i)]);
                folders.add(folder);
            }
        }
        folders_ = folders;
    }
    py::object rel = relative(path);
    // A folder that exists but holds no recorded file, at any depth, is reported as absent.
    return !rel.is_none() && contains(folders_, rel);
}

// Needs a view with a record; without one record_ is None and has no keys to look up.
py::object RecordView::listed(const char* key) const { return getitem(record_, key); }

// ---- checking a file against the record -----------------------------------------------------

void verify_recorded(py::handle record, py::handle model_dir, py::handle path) {
    // Three cases pass without a check: no record, a path outside the model directory, and a file
    // the record does not list. Only a listed file can be refused.
    if (record.is_none()) return;
    py::str p = text(path);
    py::object rel = relative_to(cat(model_dir, "/"), p);
    if (rel.is_none()) return;
    py::object entry = getitem(record, "files").attr("get")(rel);
    if (entry.is_none()) return;
    // Copied into a C++ string first, because no Python object may be touched while the GIL is
    // released for the digest.
    const std::string name = fs_path(p);
    FileDigest d;
    {
        py::gil_scoped_release nogil;
        d = digest_file(name.c_str());
    }
    // Raised only after the block above has ended, when the GIL is held again.
    if (d.error) raise_os_error(d.error, path);
    if (!d.regular) {
        PyErr_Format(PyExc_ValueError, "'%S' is not a regular file, but the record of its run lists it as one", p.ptr());
        throw py::error_already_set();
    }
    const std::string recorded_crc = py::str(getitem(entry, "crc32")).cast<std::string>();
    const std::string crc = crc_text(d.crc);
    const long long recorded_size = getitem(entry, "size").cast<long long>();
    std::string what;
    // The size is compared first, so a truncated file is reported by its byte counts; the checksum
    // decides only between files of equal size.
    if (static_cast<long long>(d.size) != recorded_size)
        what = "it holds " + std::to_string(d.size) + " bytes, the record says " + std::to_string(recorded_size);
    else if (crc != recorded_crc)
        what = "its CRC-32 is " + crc + ", the record says " + recorded_crc;
    if (what.empty()) return;
    PyErr_Format(PyExc_ValueError,
                 "'%S' is not the file its run wrote (%s in '%S'): it changed after the run; write the model "
                 "directory again",
                 p.ptr(), what.c_str(), record_path(model_dir).ptr());
    throw py::error_already_set();
}

void verify_recorded_model_text(py::handle path) {
    // Splits from the right: "/m/results/AA/overall/boosters/raw.txt" gives "/m", "results", "AA",
    // "overall", "boosters" and "raw.txt", so the first part is the model directory however deep
    // it lies. A path of another shape is returned from unchecked.
    py::list parts = text(path).attr("rsplit")("/", 5);
    if (py::len(parts) != 6 || !is_text(parts[1], "results") || !is_text(parts[4], "boosters")) return;
    py::object model_dir = parts[0];
    verify_recorded(read_run_record(model_dir), model_dir, path);
}

// ---- the lock ------------------------------------------------------------------------------------

WriteLock::WriteLock(py::handle dir) {
    py::str path = lock_path(dir);
    const std::string name = fs_path(path);
    // Opened without O_TRUNC, since a second writer gets this far too and would wipe the holder's
    // process id before its own lock attempt fails. O_CLOEXEC keeps a program started later from
    // inheriting the descriptor and with it the lock.
    fd_ = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd_ < 0) raise_os_error(errno, path);
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        // Kept at once, as reading the holder and closing the file may change errno.
        const int error = errno;
        const std::string holder = error == EWOULDBLOCK ? holder_of(fd_) : std::string();
        ::close(fd_);
        // The destructor does not run for a constructor that throws, so each failure path closes
        // the descriptor by hand.
        fd_ = -1;
        if (error != EWOULDBLOCK) raise_os_error(error, path);
        PyErr_Format(PyExc_BlockingIOError,
                     "the model directory '%S' is being written by %s, which holds its lock '%S': one writer at a "
                     "time, write again once it has ended",
                     text(dir).ptr(), holder.c_str(), path.ptr());
        throw py::error_already_set();
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Emptied before writing, or a shorter id would leave the tail of a longer one: "99" and a
    // newline over "12345" and a newline would leave "45" on a second line.
    if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
        const int error = errno;
        ::close(fd_);
        fd_ = -1;
        raise_os_error(error, path);
    }
}

// Closing lets the lock go, but the file and the id in it remain. A process id found there is
// therefore no sign that the directory is locked; only the flock is.
WriteLock::~WriteLock() {
    if (fd_ >= 0) ::close(fd_);
}

// ---- what a writer wrote -------------------------------------------------------------------------

namespace {

// Adds each regular file below dir to out, keyed by its path from the model directory, and calls
// itself for subfolders. Links are neither followed nor listed, since both type tests refuse to
// follow them.
void walk(py::handle dir, py::handle rel, py::dict& out) {
    py::object entries = os().attr("scandir")(dir);
    try {
        for (py::handle entry : entries) {
            py::object name = entry.attr("name");
            // Skips hidden files and whole hidden folders, so they are not listed in a record
            // either.
            if (starts_with(name, ".")) continue;
            py::str r = cat(rel, "/", name);
            if (truth(entry.attr("is_dir")(py::arg("follow_symlinks") = false))) {
                walk(entry.attr("path"), r, out);
            } else if (truth(entry.attr("is_file")(py::arg("follow_symlinks") = false))) {
                py::object st = entry.attr("stat")(py::arg("follow_symlinks") = false);
                // Device and inode show a file replaced by a rename, size and modification time
                // one rewritten in place. No content is read, which keeps the snapshot cheap.
                out[r] = py::make_tuple(st.attr("st_dev"), st.attr("st_ino"), st.attr("st_size"),
                                        st.attr("st_mtime_ns"));
            }
        }
    } catch (...) {
        // The scandir iterator holds an open directory, so it is closed on the error path too
        // rather than when Python happens to collect it.
        entries.attr("close")();
        throw;
    }
    entries.attr("close")();
}

}  // namespace

// Keys start with "results/", the same form in which a record lists its files. A directory without
// a results folder gives an empty dict, so everything written later counts as new.
py::dict results_snapshot(py::handle model_dir) {
    py::dict out;
    py::str results = cat(model_dir, "/results");
    if (is_dir(results)) walk(results, py::str("results"), out);
    return out;
}

py::list changed_files(py::handle model_dir, py::handle before) {
    py::list out;
    // Walks what exists now, so a file deleted since the first snapshot does not appear, and one
    // left untouched is skipped.
    for (auto [rel, id] : results_snapshot(model_dir)) {
        py::object old = before.attr("get")(rel);
        if (old.is_none() || !equals(old, id)) out.append(rel);
    }
    return out;
}

// Replaces any earlier record with one that read_run_record refuses, so a half-written directory
// cannot be read as complete. The writer's pid and start time serve only that refusal's message.
void mark_being_written(py::handle model_dir) {
    py::dict writer;
    writer["pid"] = os().attr("getpid")();
    py::module_ dt = py::module_::import("datetime");
    writer["started"] =
        dt.attr("datetime").attr("now")(dt.attr("timezone").attr("utc")).attr("isoformat")(py::arg("timespec") = "seconds");
    py::dict rec;
    rec["format"] = 1;
    rec["state"] = "being written";
    rec["writer"] = writer;
    write_record(model_dir, rec);
}

void write_complete_record(py::handle model_dir, const char* written_by, py::handle fields, py::handle files,
                           py::handle files_root) {
    // The same files in two forms: plain strings for digesting without the GIL, Python paths for
    // raising errors.
    std::vector<std::string> names;
    py::list paths;
    for (py::handle rel : files) {
        // Files are read under files_root but listed by their relative path, so they may be
        // digested in another folder than the one the record goes to.
        py::str p = cat(files_root, "/", rel);
        names.push_back(fs_path(p));
        paths.append(p);
    }
    std::vector<FileDigest> digests;
    {
        py::gil_scoped_release nogil;
        digests = digest_files(names);
    }
    py::dict listed;
    std::size_t i = 0;
    // The second pass must see files in the same order as the first, because digest i belongs to
    // the i-th name.
    for (py::handle rel : files) {
        const FileDigest& d = digests[i];
        // An unreadable file raises here, before anything is written, and the directory keeps the
        // record it had.
        if (d.error) raise_os_error(d.error, paths[i]);
        py::dict entry;
        entry["size"] = py::int_(d.size);
        entry["crc32"] = py::str(crc_text(d.crc));
        listed[rel] = entry;
        ++i;
    }
    py::dict rec;
    rec["format"] = 1;
    rec["state"] = "complete";
    rec["written_by"] = written_by;
    // fields must hold all five keys, parameters included, even where its value is None.
    for (const char* key : {"ret_cols", "evaluated_symbols", "num_iterations", "signal_idxs", "parameters"})
        rec[key] = getitem(fields, key);
    rec["files"] = listed;
    write_record(model_dir, rec);
}

// ---- the parameters that decide predictions -----------------------------------------------------

namespace {

// The groups compared key by key on reuse. The feature columns are not among them, as they are
// compared per return column.
constexpr const char* kGroups[] = {"X_scaler_sub_params", "y_scaler_sub_params", "loss_sub_params"};

// A scaler's name, then the limits it fits ("vlimits", or "qlimits" when there
// are none) and, for "tanh", its two factors; the identity scaler reads nothing.
py::dict scaler_keys(py::handle p) {
    py::dict out;
    py::object name = getitem(p, "name");
    out["name"] = name;
    if (!truth(name)) return out;
    out["vlimits"] = getitem(p, "vlimits");
    // Quantile limits are recorded only where they have an effect. A "tanh" scaler with vlimits
    // [-1, 1] gives name, vlimits, inner_scale and outer_scale, so a later change of its unused
    // qlimits does not block reuse.
    if (!truth(getitem(p, "vlimits"))) out["qlimits"] = getitem(p, "qlimits");
    if (is_text(name, "tanh")) {
        out["inner_scale"] = getitem(p, "inner_scale");
        out["outer_scale"] = getitem(p, "outer_scale");
    }
    return out;
}

// A loss's name and, for a custom loss, the settings its object carries.
py::dict loss_keys(py::handle p) {
    py::dict out;
    py::object name = getitem(p, "name");
    out["name"] = name;
    // No match means a built-in loss or none, and then the name alone is kept.
    if (const pv::loss::CustomLoss* row = pv::loss::find_custom_loss(name))
        for (const char* f : row->fields) out[f] = getitem(p, f);
    return out;
}

std::string shown(py::handle v) { return pv::schema::shown(v, 200); }

}  // namespace

// Collects only what changes a prediction, in the JSON form a stored record has, so that
// check_reuse_parameters can compare the two with plain equality.
py::dict prediction_parameters(py::handle x_params, py::handle y_params, py::handle loss_params,
                               py::handle feature_cols, py::handle ret_cols) {
    py::dict out;
    out["X_scaler_sub_params"] = scaler_keys(x_params);
    out["y_scaler_sub_params"] = scaler_keys(y_params);
    out["loss_sub_params"] = loss_keys(loss_params);
    py::dict features;
    for (py::handle rc : ret_cols) features[rc] = py::list(getitem(feature_cols, rc));
    out["feature_cols"] = features;
    return py::reinterpret_borrow<py::dict>(as_json_value(out));
}

// Raises at the first setting that differs from the record. A directory without a record, or whose
// record has null parameters, has nothing to compare and passes.
void check_reuse_parameters(py::handle record, py::handle model_dir, py::handle given) {
    if (record.is_none()) return;
    py::object stored = getitem(record, "parameters");
    if (stored.is_none()) return;
    py::str where = record_path(model_dir);
    auto refuse = [&](const std::string& key, const std::string& stored_text, const std::string& given_text) {
        PyErr_Format(PyExc_ValueError,
                     "%s is %s, but the model in '%S' was trained with %s (its record '%S'): a reused model "
                     "predicts only with what it was trained with",
                     key.c_str(), given_text.c_str(), text(model_dir).ptr(), stored_text.c_str(), where.ptr());
        throw py::error_already_set();
    };
    const char* absent = "no such key (its kind does not read it)";
    for (const char* group : kGroups) {
        py::object s = stored.attr("get")(group);
        // A group the record lacks counts as empty, so the first key given for it is refused as
        // absent from the stored side.
        if (!is_dict(s)) s = py::dict();
        py::object g = getitem(given, group);
        py::list keys;
        for (py::handle k : s) keys.append(k);
        // Together the loops make the union of both key sets, stored keys first, so a setting
        // present on one side only is found as well.
        for (py::handle k : g) if (!contains(s, k)) keys.append(k);
        for (py::handle k : keys) {
            const bool in_s = contains(s, k), in_g = contains(g, k);
            py::object sv = in_s ? getitem(s, k) : py::object(py::none());
            py::object gv = in_g ? getitem(g, k) : py::object(py::none());
            // every false name means "none" (the identity scaler, the built-in loss)
            if (is_text(k, "name") && in_s && in_g && !truth(sv) && !truth(gv)) continue;
            if (in_s && in_g && equals(sv, gv)) continue;
            refuse("model_params_dict[\"" + std::string(group) + "\"]" + key_text(k),
                   in_s ? shown(sv) : absent, in_g ? shown(gv) : absent);
        }
    }
    py::object stored_cols = stored.attr("get")("feature_cols");
    if (!is_dict(stored_cols)) return;
    for (auto [rc, cols] : py::reinterpret_borrow<py::dict>(getitem(given, "feature_cols"))) {
        // A return column the record does not know is not judged here.
        if (!contains(stored_cols, rc)) continue;
        py::object s = getitem(stored_cols, rc);
        // Lists compare by order too, so the same feature columns in another order are refused.
        if (!equals(s, cols))
            refuse("the feature columns of " + py::repr(rc).cast<std::string>(), shown(s), shown(cols));
    }
}

void check_loss_outputs(py::handle info, py::handle model_dir, py::handle ret_cols, py::handle outputs,
                        py::handle loss_name) {
    // The stored initial scores show how many outputs the model gives per row, without loading the
    // model.
    py::object init = getitem(getitem(getitem(info, "results"), "meta"), "init_score");
    if (!is_dict(init)) return;
    for (py::handle rc : ret_cols) {
        py::object scores = py::reinterpret_borrow<py::dict>(init).attr("get")(rc);
        // A return column without scores per symbol gives nothing to count and is skipped.
        if (!is_dict(scores) || py::len(scores) == 0) continue;
        // One entry is enough, on the premise that each symbol's list has one value per output.
        // Three values against a loss with one output are refused.
        py::object first = getitem(py::list(scores), 0);
        py::object values = getitem(scores, first);
        if (!is_list(values) || equals(py::int_(py::len(values)), outputs)) continue;
        const std::string name = truth(loss_name) ? "the loss " + py::repr(loss_name).cast<std::string>()
                                                  : std::string("the built-in loss");
        PyErr_Format(PyExc_ValueError,
                     "%s gives %S output(s) per row, but the model in '%S' gives %zd (its initial scores of %S): the "
                     "loss's outputs don't match the stored model; reuse it with the loss it was trained with",
                     name.c_str(), outputs.ptr(), text(model_dir).ptr(), static_cast<Py_ssize_t>(py::len(values)),
                     rc.ptr());
        throw py::error_already_set();
    }
}

// ---- the export's record ---------------------------------------------------------------------

py::dict export_record_fields(py::handle model_dir, py::handle results, py::handle ret_cols, py::handle symbols,
                              py::handle pred_horizon, py::handle num_iteration, py::handle signal_idx) {
    // The fields come from the source's own record where it has one, and are otherwise worked out
    // from the results. Choices made by the caller then replace the lists.
    py::object source = read_run_record(model_dir);
    // An iteration count takes effect only together with a horizon, and a signal index only
    // together with both.
    const bool count_chosen = !pred_horizon.is_none() && !num_iteration.is_none();
    const bool signal_chosen = count_chosen && !signal_idx.is_none();
    py::list counts, signals;
    py::object parameters = py::none();
    py::object builtins = py::module_::import("builtins");
    if (!source.is_none()) {
        counts = py::list(getitem(source, "num_iterations"));
        signals = py::list(getitem(source, "signal_idxs"));
        py::object stored = getitem(source, "parameters");
        if (is_dict(stored)) {
            // Works on a copy, because the record read may be the cached object that later reads
            // return.
            parameters = copy_dict(stored);
            py::object cols = py::reinterpret_borrow<py::dict>(stored).attr("get")("feature_cols");
            py::dict kept;
            if (is_dict(cols))
                for (py::handle rc : ret_cols)
                    if (contains(cols, rc)) kept[rc] = getitem(cols, rc);
            // Narrows the feature columns to the exported return columns; those the source does
            // not list are left out.
            setitem(parameters, "feature_cols", kept);
        }
    } else if (py::len(ret_cols) > 0) {
        // Without a record, the overall results of the first return column stand for the others.
        py::object overall = getitem(getitem(results, getitem(ret_cols, 0)), "overall");
        for (py::handle k : getitem(overall, "boosters"))
            if (starts_with(k, "raw_ni") && !is_text(k, "raw_ni0"))
                counts.append(builtins.attr("int")(getitem(k, py::slice(6, PY_SSIZE_T_MAX, 1))));
        py::object re = py::module_::import("re");
        for (auto [k, figures] : py::reinterpret_borrow<py::dict>(getitem(getitem(overall, "plots"), "model_performance")))
            for (py::handle f : figures) {
                // A figure name ending in "_s3.png" gives signal 3. Names without such an ending
                // are passed over, and the test below keeps each index once, in order of first
                // appearance.
                py::object m = re.attr("search")("_s([0-9]+)\\.png$", f);
                if (m.is_none()) continue;
                py::object i = builtins.attr("int")(m.attr("group")(1));
                if (!contains(signals, i)) signals.append(i);
            }
    }
    if (count_chosen) {
        counts = py::list();
        counts.append(num_iteration);
    }
    if (signal_chosen) {
        signals = py::list();
        signals.append(signal_idx);
    }
    py::dict fields;
    fields["ret_cols"] = py::reinterpret_borrow<py::object>(ret_cols);
    fields["evaluated_symbols"] = py::reinterpret_borrow<py::object>(symbols);
    fields["num_iterations"] = counts;
    fields["signal_idxs"] = signals;
    fields["parameters"] = parameters;
    // Brings tuples and NumPy numbers into plain JSON form before the record is written.
    return py::reinterpret_borrow<py::dict>(as_json_value(fields));
}

// ---- the summary's record ----------------------------------------------------------------------

namespace {

constexpr const char* kBasicKeys[] = {"ret_cols", "num_iterations", "signal_idxs", "evaluated_symbols"};
constexpr const char* kDetailKeys[] = {"full_features_stats", "X_scaler_stats", "y_scaler_stats", "raw_model",
                                       "init_score", "model", "metric_over_iterations", "importance",
                                       "insample", "outsample"};

// record[key], whose KeyError gains a note with the whole key path.
py::object entry_of(py::handle obj, py::handle key, const std::string& at) {
    try {
        // On a KeyError the same exception goes on with a note such as
        // model_evaluations["details"]["ret"]["model"] naming the whole path; other errors pass
        // unchanged.
        return getitem(obj, key);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_KeyError))
            pv::schema::add_note(e, "model_evaluations" + at + key_text(key) +
                                        " is missing: the model evaluation record given to "
                                        "summarize_and_save_results is the one run_model returns");
        throw;
    }
}

// The raw model's attribute `name`, or None.
py::object raw_model_attr(py::handle details, const char* name) {
    py::object raw = getitem(details, "raw_model");
    return py::hasattr(raw, name) ? py::object(raw.attr(name)) : py::object(py::none());
}

}  // namespace

// Checks presence only, not types or values. "basic" comes first because its ret_cols decide which
// entries of "details" must exist.
void check_evaluation_record(py::handle model_evaluations) {
    py::object basic = entry_of(model_evaluations, py::str("basic"), "");
    for (const char* key : kBasicKeys) entry_of(basic, py::str(key), "[\"basic\"]");
    py::object details = entry_of(model_evaluations, py::str("details"), "");
    for (py::handle rc : getitem(basic, "ret_cols")) {
        py::object d = entry_of(details, rc, "[\"details\"]");
        const std::string at = "[\"details\"]" + key_text(rc);
        for (const char* key : kDetailKeys) entry_of(d, py::str(key), at);
    }
}

// What lasts from the start of a write to its end. The lock is optional because it can be taken
// only after the checks have passed and the directory exists; `before` is the snapshot that
// complete() compares against.
struct SummaryRecord::State {
    py::object dir;
    std::optional<WriteLock> lock;
    py::dict before;
};

SummaryRecord::SummaryRecord(py::handle model_dir, py::handle model_evaluations) : s_(new State) {
    s_->dir = text(model_dir);
    // Done before the disk is touched, so an incomplete evaluation leaves an existing model
    // directory as it was.
    check_evaluation_record(model_evaluations);
    py::object details = getitem(model_evaluations, "details");
    py::object realpath = os().attr("path").attr("realpath");
    // Links and relative parts are resolved on both sides, so one folder reached by two spellings
    // is still recognised. The target need not exist yet.
    py::object target = realpath(s_->dir);
    for (py::handle rc : getitem(getitem(model_evaluations, "basic"), "ret_cols")) {
        py::object source = raw_model_attr(getitem(details, rc), "parvane_source");
        // A raw model without a source was not reused from a directory and cannot clash.
        if (!truth(source)) continue;
        py::object from = realpath(text(source));
        const char* how = nullptr;
        // Any overlap is refused, not only equality: with a source of "/m/a", the targets "/m/a",
        // "/m/a/b" and "/m" all fail.
        if (equals(from, target)) how = "is";
        else if (pv::files::within(target, from)) how = "lies inside";
        else if (pv::files::within(from, target)) how = "holds";
        if (!how) continue;
        PyErr_Format(PyExc_ValueError,
                     "cannot write the model directory '%S': it %s '%S', the stored model this run reused "
                     "(existing_model_dir), whose files it would overwrite; write it under another model name "
                     "or output folder",
                     s_->dir.ptr(), how, text(source).ptr());
        throw py::error_already_set();
    }
    makedirs(s_->dir);
    // The order from here on matters. The lock comes first, so a second writer fails before it
    // changes the record; the snapshot precedes any result file; and the mark is set under the
    // lock, so a reader that meets it can tell a live write from a stopped one.
    s_->lock.emplace(s_->dir);
    s_->before = results_snapshot(s_->dir);
    mark_being_written(s_->dir);
}

// If complete() was not reached, the record still says "being written", and read_run_record
// refuses the directory until it is written again.
SummaryRecord::~SummaryRecord() = default;

// Call it once all result files are in place, as a file written later would be missing from the
// record or differ from its checksum.
void SummaryRecord::complete(py::handle model_evaluations) {
    py::object basic = getitem(model_evaluations, "basic");
    py::object details = getitem(model_evaluations, "details");
    py::dict fields;
    for (const char* key : kBasicKeys) fields[key] = getitem(basic, key);
    py::object parameters = py::none();
    py::object ret_cols = getitem(basic, "ret_cols");
    for (py::handle rc : ret_cols) {
        py::object p = raw_model_attr(getitem(details, rc), "parvane_parameters");
        if (!is_dict(p)) {
            // One return column without known parameters makes the whole entry null, and
            // check_reuse_parameters then compares nothing. A partly filled entry would claim more
            // than is known.
            parameters = py::none();
            break;
        }
        // The first model's settings are copied and stand for the run; later models are only
        // tested for having their own.
        if (parameters.is_none()) parameters = copy_dict(p);
        py::object cols = py::reinterpret_borrow<py::dict>(p).attr("get")("feature_cols");
        if (!is_dict(cols) || !contains(cols, rc)) {
            parameters = py::none();
            break;
        }
    }
    if (!parameters.is_none()) {
        py::dict cols;
        py::object given = getitem(parameters, "feature_cols");
        for (py::handle rc : ret_cols) cols[rc] = getitem(given, rc);
        setitem(parameters, "feature_cols", cols);
    }
    fields["parameters"] = parameters;
    py::object jsonable = as_json_value(fields);
    // Lists only the files new or changed since the snapshot, so leftovers of an earlier run in
    // the same directory stay out. Writing the record is the last step and turns the directory
    // readable again.
    write_complete_record(s_->dir, "summarize_and_save_results", jsonable, changed_files(s_->dir, s_->before),
                          s_->dir);
}

}  // namespace pv::model
