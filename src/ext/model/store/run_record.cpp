// The record of a model directory's run: writing it, reading and caching it,
// what it lets a reader see, and checking a file against it; and values and
// keys in the form its JSON holds them (run_record.hpp).
#include "model/store/run_record.hpp"

#include "model/native/digest.hpp"
#include "model/store/record_check.hpp"
#include "model/store/index.hpp"
#include "model/store/stored_files.hpp"
#include "model/store_text.hpp"
#include "model/store/writer_lock.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace pv::model {

namespace {

py::str visible_record_path(py::handle model_dir) { return cat(model_dir, "/", kRecordFile); }
py::str hidden_record_path(py::handle model_dir) { return cat(model_dir, "/", kHiddenRecordFile); }

}  // namespace

py::object as_json_value(py::handle value) {
    py::module_ json = py::module_::import("json");
    py::cpp_function fallback([](py::handle o) -> py::object {
        if (pv::errors::has_attr(o, "item") && pv::errors::has_attr(o, "dtype")) return o.attr("item")();
        return py::str(o);
    });
    return json.attr("loads")(json.attr("dumps")(value, py::arg("default") = fallback));
}

std::string key_text(py::handle key) {
    return "[" + py::module_::import("json").attr("dumps")(key).cast<std::string>() + "]";
}

py::str record_path(py::handle model_dir) {
    py::str visible = visible_record_path(model_dir);
    if (truth(os().attr("path").attr("lexists")(visible))) return visible;
    py::str hidden = hidden_record_path(model_dir);
    return truth(os().attr("path").attr("lexists")(hidden)) ? hidden : visible;
}

namespace {

[[noreturn]] void malformed(py::handle path, const char* what) {
    PyErr_Format(PyExc_ValueError,
                 "'%S' is no run record this version can read (%s): remove it to read the directory as one "
                 "without a record, or write the directory again",
                 path.ptr(), what);
    throw py::error_already_set();
}

// Writes the record under its visible name; a hidden record an older
// version left goes once the visible one stands (it would otherwise be read
// by an older reader, or shadowed and stale).
void write_record(py::handle model_dir, py::handle record) {
    save_data(record, py::str(""), "json", visible_record_path(model_dir));
    py::str hidden = hidden_record_path(model_dir);
    if (truth(os().attr("path").attr("lexists")(hidden))) os().attr("remove")(hidden);
}

// The last complete record read, by the identity of its file (device, inode,
// size, modification time). A load reads the record at every step and an
// export or reuse at every model text; a record is only ever replaced whole
// (a new file renamed into place), so an unchanged identity is an unchanged
// record. Held for the process, never freed (it may outlive the interpreter).
struct LastRecord {
    py::object identity, record;
};
LastRecord& last_record() {
    static LastRecord* last = new LastRecord();
    return *last;
}

py::object record_identity(py::handle path) {
    try {
        py::object st = os().attr("stat")(path);
        return py::make_tuple(path, st.attr("st_dev"), st.attr("st_ino"), st.attr("st_size"), st.attr("st_mtime_ns"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        return py::none();  // the read below raises what is wrong
    }
}

// A record "being written" is refused, saying whether a writer holds the lock
// of `model_dir` now or its run stopped half way.
[[noreturn]] void refuse_being_written(py::handle rec, py::handle model_dir, py::handle path) {
    py::object writer = rec.attr("get")("writer");
    std::string who = "an unknown process";
    if (is_dict(writer))
        who = "process " + pv::ops::str_text(writer.attr("get")("pid")) + " (started " +
              pv::ops::str_text(writer.attr("get")("started")) + ")";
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

// A complete record holds every field a reader takes, of the kind it takes,
// and names that stay inside the directory (record_check.hpp).
void check_complete_fields(py::handle rec, py::handle path) {
    if (const auto f = record_fault(rec, true)) malformed(path, f->text().c_str());
}

}  // namespace

namespace {

// The record of `model_dir` and the identity of its file (None, None without a record).
std::pair<py::object, py::object> read_identified(py::handle model_dir) {
    py::str path = record_path(model_dir);
    if (!truth(os().attr("path").attr("lexists")(path))) return {py::none(), py::none()};
    // the record guards every other file, so it is read only from inside the directory as they are
    if (truth(os().attr("path").attr("islink")(path))) InsideModelDir(model_dir).check(path);
    py::object identity = record_identity(path);
    LastRecord& last = last_record();
    if (!identity.is_none() && last.identity && equals(last.identity, identity)) return {identity, last.record};
    py::object rec = read_json_file(path);
    if (!is_dict(rec)) malformed(path, "not a JSON object");
    py::object format = rec.attr("get")("format");
    if (!PyLong_Check(format.ptr()) || !equals(format, py::int_(1))) malformed(path, "its \"format\" is not 1");
    py::object state = rec.attr("get")("state");
    if (is_text(state, "being written")) refuse_being_written(rec, model_dir, path);
    if (!is_text(state, "complete")) malformed(path, "its \"state\" is neither \"being written\" nor \"complete\"");
    check_complete_fields(rec, path);
    if (!identity.is_none()) last = {identity, rec};
    return {identity, rec};
}

// The record that stands in `model_dir` now, or `unreadable` when it cannot be
// read (being written, or in a form this version cannot read).
py::object current_record(py::handle model_dir, py::handle unreadable) {
    try {
        return read_run_record(model_dir);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return py::reinterpret_borrow<py::object>(unreadable);
    }
}

// Whether the record that stands in `model_dir` now is other than `record`.
bool record_replaced(py::handle model_dir, py::handle record) {
    py::object sentinel = py::module_::import("builtins").attr("object")();
    return !equals(current_record(model_dir, sentinel), record);
}

[[noreturn]] void refuse_reopen(py::handle model_dir, const std::string& detail) {
    PyErr_Format(PyExc_ValueError,
                 "the model directory '%S' was written again since it was opened (%s): what was opened of it no "
                 "longer matches it; reopen it (load_and_save_model_info) and use what that gives",
                 text(model_dir).ptr(), detail.c_str());
    throw py::error_already_set();
}

}  // namespace

py::object read_run_record(py::handle model_dir) { return read_identified(model_dir).second; }

py::tuple open_run_record(py::handle model_dir) {
    auto [identity, record] = read_identified(model_dir);
    return py::make_tuple(identity, record);
}

void refuse_rewritten(py::handle model_dir, py::handle held) {
    py::object identity = getitem(held, 0), record = getitem(held, 1);
    py::str path = record_path(model_dir);
    const bool there = truth(os().attr("path").attr("lexists")(path));
    py::object now = there ? record_identity(path) : py::object(py::none());
    if (equals(now, identity)) return;  // the very file it was opened with (or none then and now)
    // another file: the same record written again is the same run's (an unpickled ModelInfo elsewhere, say)
    if (!record_replaced(model_dir, record)) return;
    refuse_reopen(model_dir, "its record '" + pv::ops::str_text(path) +
                                 "' is no longer the one it was opened with");
}

// ---- the record a reuse opened ----------------------------------------------------------------

namespace {

// The reuses' held records, by the index each reuses. An entry whose index
// only this table still holds is dropped when the next is added. Held for the
// process, never freed (it may outlive the interpreter).
struct ReusedRecord {
    py::object info, model_dir, held;
};
std::vector<ReusedRecord>& reused_records() {
    static auto* records = new std::vector<ReusedRecord>();
    return *records;
}

}  // namespace

void hold_reused_record(py::handle info_dict, py::handle model_dir, py::handle held) {
    auto& records = reused_records();
    std::erase_if(records, [&](const ReusedRecord& r) { return r.info.ptr() == info_dict.ptr() || Py_REFCNT(r.info.ptr()) <= 1; });
    records.push_back({py::reinterpret_borrow<py::object>(info_dict), py::reinterpret_borrow<py::object>(model_dir),
                       py::reinterpret_borrow<py::object>(held)});
}

void release_reused_record(py::handle info_dict) noexcept {
    std::erase_if(reused_records(), [&](const ReusedRecord& r) { return r.info.ptr() == info_dict.ptr(); });
}

py::object reused_record(py::handle info_dict) {
    for (const ReusedRecord& r : reused_records())
        if (r.info.ptr() == info_dict.ptr()) return r.held;
    return py::none();
}

py::object held_reuse_record(py::handle info_dict) {
    for (const ReusedRecord& r : reused_records())
        if (r.info.ptr() == info_dict.ptr()) {
            refuse_rewritten(r.model_dir, r.held);
            return getitem(r.held, 1);
        }
    return py::object();
}

py::object reuse_record(py::handle info_dict, py::handle model_dir) {
    py::object held = reused_record(info_dict);
    if (held.is_none()) return read_run_record(model_dir);
    refuse_rewritten(model_dir, held);
    return getitem(held, 1);
}

// ---- what the index sees ------------------------------------------------------------------

RecordView::RecordView(py::handle model_dir) : record_(read_run_record(model_dir)), prefix_(cat(model_dir, "/")) {}
RecordView::RecordView(py::handle model_dir, py::handle record)
    : record_(py::reinterpret_borrow<py::object>(record)), prefix_(cat(model_dir, "/")) {}

namespace {

// `path` below the folder `prefix` (ending in "/"), or None for a path outside it.
py::object relative_to(py::handle prefix, py::handle path) {
    py::str p = text(path);
    if (!truth(p.attr("startswith")(prefix))) return py::none();
    return getitem(p, py::slice(static_cast<py::ssize_t>(py::len(prefix)), PY_SSIZE_T_MAX, 1));
}

}  // namespace

py::object RecordView::relative(py::handle path) const { return relative_to(prefix_, path); }

bool RecordView::has_file(py::handle path) const {
    if (!is_file(path)) return false;
    if (!recorded()) return true;
    py::object rel = relative(path);
    return !rel.is_none() && contains(getitem(record_, "files"), rel);
}

bool RecordView::has_folder(py::handle path) const {
    if (!is_dir(path)) return false;
    if (!recorded()) return true;
    if (!folders_) {  // only the listing of what a load leaves asks, so made at its first question
        py::set folders;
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
    return !rel.is_none() && contains(folders_, rel);
}

bool RecordView::lists(py::handle path) const {
    if (!recorded()) return false;
    py::object rel = relative(path);
    return !rel.is_none() && contains(getitem(record_, "files"), rel);
}

py::list RecordView::listed_in(py::handle path) const {
    if (!recorded()) return py::list();
    if (!by_folder_) {
        py::dict by;
        for (py::handle rel : getitem(record_, "files")) {
            py::list parts = rel.attr("rsplit")("/", 1);
            py::object folder = py::len(parts) == 2 ? py::object(parts[0]) : py::object(py::str(""));
            py::object name = parts[py::len(parts) - 1];
            if (!contains(by, folder)) by[folder] = py::list();
            by[folder].attr("append")(name);
        }
        by_folder_ = by;
    }
    py::object rel = relative(path);
    if (rel.is_none()) return py::list();
    return py::list(by_folder_.attr("get")(rel, py::list()));
}

py::list RecordView::unusable() const {
    py::list out;
    if (!recorded()) return out;
    for (py::handle rel : getitem(record_, "files")) {
        if (is_callers_file(rel)) continue;  // the caller's own, which no record vouches for
        const std::string problem = file_problem(cat(prefix_, rel));
        if (!problem.empty()) out.append(cat(rel, " (", py::str(problem), ")"));
    }
    return out;
}

py::object RecordView::listed(const char* key) const { return getitem(record_, key); }

// ---- checking a file against the record -----------------------------------------------------

namespace {

std::string kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "a file of an unknown kind";
}

}  // namespace

std::string file_problem(py::handle path) {
    const std::string name = fs_path(text(path));
    struct stat st;
    if (::lstat(name.c_str(), &st) != 0) return "missing";
    if (S_ISREG(st.st_mode)) return "";
    if (!S_ISLNK(st.st_mode)) return kind_of(st.st_mode);
    if (::stat(name.c_str(), &st) != 0) return "a dangling link";
    if (S_ISREG(st.st_mode)) return "";
    return "a link to " + kind_of(st.st_mode);
}

void refuse_unusable(py::handle record, py::handle model_dir, py::handle path, const char* doing) {
    if (record.is_none()) return;
    py::str p = text(path);
    py::object rel = relative_to(cat(model_dir, "/"), p);
    if (rel.is_none() || !contains(getitem(record, "files"), rel)) return;
    const std::string problem = file_problem(p);
    if (!problem.empty()) {
        PyErr_Format(PyExc_ValueError,
                     "%s: '%S' is %s, but the record of its run ('%S') lists it as a file the run wrote; write the "
                     "model directory again or put the file back",
                     doing, p.ptr(), problem == "missing" ? "missing" : ("not a regular file (it is " + problem + ")").c_str(),
                     record_path(model_dir).ptr());
        throw py::error_already_set();
    }
}

namespace {

// The record's entry of `path` (below `model_dir`), or None when the record
// does not vouch for it: no record, a path outside the directory, a file it
// does not list, or one of the caller's own meta files (data issues, task
// runs, ...), which the caller may write again at any time.
py::object recorded_entry(py::handle record, py::handle model_dir, py::handle path) {
    if (record.is_none()) return py::none();
    py::object rel = relative_to(cat(model_dir, "/"), text(path));
    if (rel.is_none() || is_callers_file(rel)) return py::none();
    return getitem(record, "files").attr("get")(rel);
}

// A file that differs from `record`: when the directory's record is no longer
// `record` (another run wrote it since it was opened), that is what is said.
[[noreturn]] void refuse_changed(py::handle record, py::handle model_dir, py::handle path, const std::string& what) {
    if (record_replaced(model_dir, record))
        refuse_reopen(model_dir, "'" + pv::ops::str_text(text(path)) + "' is not the file of the run it was "
                                 "opened with: " + what);
    PyErr_Format(PyExc_ValueError,
                 "'%S' is not the file its run wrote (%s in '%S'): it changed after the run; write the model "
                 "directory again",
                 text(path).ptr(), what.c_str(), record_path(model_dir).ptr());
    throw py::error_already_set();
}

std::string size_differs(long long size, long long recorded) {
    return "it holds " + std::to_string(size) + " bytes, the record says " + std::to_string(recorded);
}

// What differs between a digest and the record's entry ("" when nothing).
std::string digest_differs(py::handle entry, std::uint64_t size, std::uint32_t crc) {
    const long long recorded_size = getitem(entry, "size").cast<long long>();
    if (static_cast<long long>(size) != recorded_size) return size_differs(static_cast<long long>(size), recorded_size);
    const std::string recorded_crc = pv::ops::str_text(getitem(entry, "crc32"));
    const std::string now = crc_text(crc);
    return now == recorded_crc ? std::string() : "its CRC-32 is " + now + ", the record says " + recorded_crc;
}

}  // namespace

int meta_file_kind(py::handle rel) {
    py::str r = text(rel);
    if (!starts_with(r, "results/meta/")) return -1;
    py::list parts = r.attr("split")("/");
    if (py::len(parts) != 3) return 0;
    return meta_kind(getitem(parts[2].attr("split")("."), 0));
}

bool is_callers_file(py::handle rel) { return meta_file_kind(rel) == 1; }

void verify_recorded_size(py::handle record, py::handle model_dir, py::handle path) {
    py::object entry = recorded_entry(record, model_dir, path);
    if (entry.is_none()) return;
    // a regular file of another size differs whatever it holds: it is not read (a grown file may be huge)
    const long long recorded_size = getitem(entry, "size").cast<long long>();
    struct stat st;
    if (::stat(fs_path(text(path)).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<long long>(st.st_size) != recorded_size)
        refuse_changed(record, model_dir, path, size_differs(static_cast<long long>(st.st_size), recorded_size));
}

py::bytes read_recorded(py::handle record, py::handle model_dir, py::handle path, std::size_t limit,
                        const char* what) {
    verify_recorded_size(record, model_dir, path);
    py::bytes bytes = read_stored_file(path, limit, what);
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes.ptr(), &data, &size) != 0) throw py::error_already_set();
    verify_recorded_bytes(record, model_dir, path, std::string_view(data, static_cast<std::size_t>(size)));
    return bytes;
}

void verify_recorded_bytes(py::handle record, py::handle model_dir, py::handle path, std::string_view bytes) {
    py::object entry = recorded_entry(record, model_dir, path);
    if (entry.is_none()) return;
    std::uint32_t crc;
    {
        py::gil_scoped_release nogil;
        crc = crc32_of(bytes.data(), bytes.size());
    }
    const std::string what = digest_differs(entry, bytes.size(), crc);
    if (!what.empty()) refuse_changed(record, model_dir, path, what);
}

void verify_recorded_copy(py::handle record, py::handle model_dir, py::handle source, py::handle copy) {
    py::object entry = recorded_entry(record, model_dir, source);
    if (entry.is_none() || !file_problem(copy).empty()) return;
    std::vector<FileDigest> digests;
    {
        const std::vector<std::string> names{fs_path(text(copy))};
        py::gil_scoped_release nogil;
        digests = digest_files(names);
    }
    if (digests[0].error) raise_os_error(digests[0].error, copy);
    const std::string what = digest_differs(entry, digests[0].size, digests[0].crc);
    if (what.empty()) return;
    if (record_replaced(model_dir, record))
        refuse_reopen(model_dir, "'" + pv::ops::str_text(text(source)) +
                                     "' is not the file of the run it was opened with (its copy: " + what + ")");
    PyErr_Format(PyExc_ValueError,
                 "'%S' is not the file its run wrote (the copy tools.save_data made of it, '%S': %s in '%S'): it "
                 "changed while it was copied; write the model directory again",
                 text(source).ptr(), text(copy).ptr(), what.c_str(), record_path(model_dir).ptr());
    throw py::error_already_set();
}

py::object model_text_dir(py::handle path) {
    py::list parts = text(path).attr("rsplit")("/", 5);
    if (py::len(parts) != 6 || !is_text(parts[1], "results") || !is_text(parts[4], "boosters")) return py::none();
    return parts[0];
}

// ---- what a writer wrote -------------------------------------------------------------------------

namespace {

// Hidden names are skipped (an interrupted write's folder, ".nfs..." files),
// except the names of a label column's folder when `dir` is "results": those
// are symbols, and a symbol may begin with ".".
enum class Walk { Results, LabelColumn, Other };

void walk(py::handle dir, py::handle rel, py::dict& out, Walk here = Walk::Other) {
    py::object entries = os().attr("scandir")(dir);
    try {
        for (py::handle entry : entries) {
            py::object name = entry.attr("name");
            if (starts_with(name, ".") && here != Walk::LabelColumn) continue;
            py::str r = cat(rel, "/", name);
            if (truth(entry.attr("is_dir")(py::arg("follow_symlinks") = false))) {
                walk(entry.attr("path"), r, out,
                     here == Walk::Results && !is_text(name, "meta") ? Walk::LabelColumn : Walk::Other);
            } else if (truth(entry.attr("is_file")(py::arg("follow_symlinks") = false))) {
                py::object st = entry.attr("stat")(py::arg("follow_symlinks") = false);
                out[r] = py::make_tuple(st.attr("st_dev"), st.attr("st_ino"), st.attr("st_size"),
                                        st.attr("st_mtime_ns"));
            }
        }
    } catch (...) {
        entries.attr("close")();
        throw;
    }
    entries.attr("close")();
}

}  // namespace

py::dict results_snapshot(py::handle model_dir) {
    py::dict out;
    py::str results = cat(model_dir, "/results");
    if (is_dir(results)) walk(results, py::str("results"), out, Walk::Results);
    return out;
}

py::list copied_scripts(py::handle root) {
    py::dict out;
    py::str scripts = cat(root, "/scripts");
    if (is_dir(scripts)) walk(scripts, py::str("scripts"), out);
    py::list files;
    for (auto item : out) files.append(item.first);
    return files;
}

py::list changed_files(py::handle model_dir, py::handle before) {
    py::list out;
    for (auto [rel, id] : results_snapshot(model_dir)) {
        py::object old = before.attr("get")(rel);
        if (old.is_none() || !equals(old, id)) out.append(rel);
    }
    return out;
}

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

py::object record_digest(py::handle record) {
    if (record.is_none()) return py::none();
    py::object canonical = py::module_::import("json").attr("dumps")(
        record, py::arg("sort_keys") = true, py::arg("separators") = py::make_tuple(",", ":"));
    return py::module_::import("hashlib")
        .attr("sha256")(canonical.attr("encode")("utf-8"))
        .attr("hexdigest")();
}

py::dict digest_listed(py::handle files, py::handle files_root) {
    std::vector<std::string> names;
    py::list paths;
    for (py::handle rel : files) {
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
    for (py::handle rel : files) {
        const FileDigest& d = digests[i];
        if (d.error) raise_os_error(d.error, paths[i]);
        py::dict entry;
        entry["size"] = py::int_(d.size);
        entry["crc32"] = py::str(crc_text(d.crc));
        listed[rel] = entry;
        ++i;
    }
    return listed;
}

void write_listed_record(py::handle model_dir, const char* written_by, py::handle fields, py::handle listed) {
    py::dict rec;
    rec["format"] = 1;
    rec["state"] = "complete";
    rec["written_by"] = written_by;
    for (const char* key : {"source", "source_record"})
        if (contains(fields, py::str(key))) rec[key] = getitem(fields, key);
    for (const char* key : {"ret_cols", "evaluated_symbols", "num_iterations", "signal_idxs", "parameters"})
        rec[key] = getitem(fields, key);
    rec["files"] = listed;
    write_record(model_dir, rec);
}

}  // namespace pv::model
