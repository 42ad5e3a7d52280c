// Glue helpers of the data stage: texts and data issue entries in the
// interpreter's own operations, the stage's run date, and the Series and
// time-by-symbol tables its readers build (the date's tables in memory files
// that copies share until written, see TableBuffer; other buffers from the C
// allocator, see new_table_buffer).
#pragma once

#include "py/api.hpp"
#include "py/dates.hpp"
#include "py/ops.hpp"
#include "py/whole.hpp"
#include "py/table.hpp"
#include "py/warn.hpp"

#include "native/pages.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <limits>
#include <new>
#include <string>
#include <utility>

namespace pv::data_glue {

using namespace pv::ops;
using pv::constants;
using pv::table::series_values;

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Concatenation of texts (and objects) left to right, as `a + b + c` would.
template <typename... Rest>
py::object concat(py::handle first, Rest&&... rest) {
    py::object acc = py::reinterpret_borrow<py::object>(first);
    ((acc = add(acc, std::forward<Rest>(rest))), ...);
    return acc;
}

// A text the native reader takes as UTF-8 (a column label, a setting): one
// without a UTF-8 form is a ValueError naming `what`, anything else not a text
// a TypeError.
inline std::string std_text(py::handle s, const char* what) { return pv::ops::utf8(s, what); }

// A path as the file system takes it (os.fsencode), so a folder or file whose
// name is not UTF-8 (a lone surrogate, as Python decodes it) is opened like
// any other.
inline std::string fs_text(py::handle s, const char* what) { return pv::ops::fs_name(s, what); }

using pv::whole_numbers::int_call;

// A text from bytes that came out of a file: undecodable bytes appear as \xNN
// (the "backslashreplace" handler), so no file content can fail the call.
inline py::str file_text(const std::string& s) {
    return steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "backslashreplace"));
}

inline py::module_ mod(const char* name) { return py::module_::import(name); }
inline py::object data_sub() { return pv::sub("data"); }

inline py::list entry(int a, int b, py::handle c, py::handle message) {
    py::list e;
    e.append(py::make_tuple(a, b, c));
    e.append(message);
    return e;
}

inline void append_issue(py::handle data_issues, py::handle key, py::handle e) {
    py::object lst = data_issues.attr("setdefault")(key, py::list());
    lst.attr("append")(e);
}

// "Name: text" of the Python error being handled, as the interpreter renders them.
inline std::string error_entry_text(const py::error_already_set& err) {
    py::object type = err.type();
    py::object value = err.value();
    // a path that is not UTF-8 in the error's text is written as its escape
    return pv::ops::str_text(type.attr("__name__")) + ": " + pv::ops::str_text(value);
}

// An entry's text naming the file it is about, unless it already does (or no
// file is known yet); the same wording as the raw bar files' entries.
inline std::string naming_file(std::string text, py::handle path) {
    if (!path || !PyUnicode_Check(path.ptr())) return text;
    const std::string p = pv::ops::str_text(path);
    if (text.find(p) == std::string::npos) text += " (file " + p + ")";
    return text;
}

// This stage reads its dates with the interpreter's strptime: what it accepts
// and the errors it raises.
inline pv::dates::RunDay run_day(py::handle date) { return pv::dates::run_day(date, pv::dates::Reader::strptime); }

// The run date a reading on this thread reads the window of, while a date's
// reading runs (`ReadingFor`): a day's file is read once for every run date
// whose window holds the day, so a warning of what the file lacks names the
// run date it was read for, else the same text came two or three times a run
// with nothing to tell the copies apart. Empty outside a date's reading (a
// read of raw features alone has no run date).
inline std::string& reading_for() {
    thread_local std::string date;
    return date;
}
class ReadingFor {
public:
    explicit ReadingFor(std::string date) : previous_(std::move(reading_for())) { reading_for() = std::move(date); }
    ~ReadingFor() { reading_for() = std::move(previous_); }
    ReadingFor(const ReadingFor&) = delete;
    ReadingFor& operator=(const ReadingFor&) = delete;

private:
    std::string previous_;
};
// " (in the window of the run date D)" while a date's reading runs, else "".
inline std::string run_date_note() {
    const std::string& date = reading_for();
    return date.empty() ? std::string() : " (in the window of the run date " + date + ")";
}

// What the files of a date's days tell of the bars its tables lack, gathered
// from every `read_raw_features` run on this thread while a `BarsNotTaken` is
// alive: the date's reading pair by pair, whose "MissingBarsWarning" then
// never says no file has bars a file read holds (DayRead::elsewhere), nor
// that no file has them where fallback mode never opened a day's later
// sources (DayRead::unopened).
struct BarsElsewhere {
    std::vector<std::int64_t> not_taken;  // bars a file read holds that the source mode did not take
    std::vector<std::int64_t> unopened;   // the first bar of each day whose later sources were never opened
};
inline BarsElsewhere*& bars_not_taken() {
    thread_local BarsElsewhere* into = nullptr;
    return into;
}
class BarsNotTaken {
public:
    explicit BarsNotTaken(BarsElsewhere& into) : previous_(bars_not_taken()) { bars_not_taken() = &into; }
    ~BarsNotTaken() { bars_not_taken() = previous_; }
    BarsNotTaken(const BarsNotTaken&) = delete;
    BarsNotTaken& operator=(const BarsNotTaken&) = delete;

private:
    BarsElsewhere* previous_;
};

// The data stage's warnings are the module "parvane._ext.data"'s, issued at
// their place in its sources (py/warn.hpp): `module="parvane"` filters take
// them, whoever runs the stage.
inline constexpr const char* kWarningModule = "parvane._ext.data";
#define PV_DATA_WARNING(category, text) PV_WARN_HERE((category), (text), ::pv::data_glue::kWarningModule)

inline py::array_t<std::int64_t> stamps_of(py::handle index, const char* what) {
    return pv::table::integer_stamps(index, std::string(what) + " must be indexed by int64 nanosecond time stamps, got dtype ");
}

inline py::object new_series(py::array values, py::handle index, py::handle name) {
    return mod("pandas").attr("Series")(values, py::arg("index") = index, py::arg("name") = name,
                                        py::arg("copy") = false);
}

// A new column-major table buffer from the C allocator rather than NumPy's:
// NumPy asks the kernel for huge pages on large arrays, and where the kernel
// defragments memory to find them at the first touch (its "madvise" setting),
// filling a date's two gigabytes of tables costs seconds of kernel time more
// than plain pages do. The array owns the memory through a capsule.
inline py::array_t<double, py::array::f_style> new_table_buffer(std::size_t rows, std::size_t cols) {
    const std::size_t bytes = std::max<std::size_t>(rows * cols * sizeof(double), 1);
    void* mem = std::malloc(bytes);
    if (!mem) throw std::bad_alloc();
    py::capsule owner(mem, [](void* m) { std::free(m); });
    const auto r = static_cast<py::ssize_t>(rows), c = static_cast<py::ssize_t>(cols);
    return py::array_t<double, py::array::f_style>(
        {r, c}, {static_cast<py::ssize_t>(sizeof(double)), static_cast<py::ssize_t>(sizeof(double)) * r},
        static_cast<double*>(mem), owner);
}

// A new table's values being written, in an anonymous memory file where the
// system gives one and the table is not small (native/pages.hpp), else from
// the C allocator. Every table
// taken from it is a separate, writable table of the values written; the
// tables of one buffer share their pages until one of them writes a page, so a
// table whose values are another's (a current input key at merge step 1) costs
// no memory until written. Without a memory file a later table is a copy.
class TableBuffer {
public:
    using Array = py::array_t<double, py::array::f_style>;

    TableBuffer(std::size_t rows, std::size_t cols)
        : rows_(rows), cols_(cols), file_(pv::pages::File::create(rows * cols * sizeof(double))) {
        if (!file_) held_ = new_table_buffer(rows, cols);
    }
    TableBuffer(TableBuffer&&) = default;
    TableBuffer& operator=(TableBuffer&&) = default;
    ~TableBuffer() { finish(); }

    double* data() {
        return file_ ? file_->data() : static_cast<double*>(py::reinterpret_borrow<py::array>(held_).mutable_data());
    }

    // A table of the values written so far (call it once they are all written).
    Array table() {
        if (file_ && file_->data()) {
            if (std::unique_ptr<pv::pages::Mapping> m = file_->map_private()) {
                void* addr = m->data();
                py::capsule owner(m.release(), [](void* p) { delete static_cast<pv::pages::Mapping*>(p); });
                return wrap(static_cast<double*>(addr), owner);
            }
        }
        if (held_ && !given_) {
            given_ = true;
            return py::reinterpret_borrow<Array>(held_);
        }
        Array copy = new_table_buffer(rows_, cols_);
        std::memcpy(copy.mutable_data(), data(), rows_ * cols_ * sizeof(double));
        return copy;
    }

    // No table is taken any more: the memory used for writing goes (the tables
    // keep theirs).
    void finish() {
        if (file_) file_->end_fill();
        file_.reset();
        held_ = py::object();
    }

private:
    Array wrap(double* values, py::capsule owner) const {
        const auto r = static_cast<py::ssize_t>(rows_), c = static_cast<py::ssize_t>(cols_);
        return Array({r, c}, {static_cast<py::ssize_t>(sizeof(double)), static_cast<py::ssize_t>(sizeof(double)) * r},
                     values, owner);
    }

    std::size_t rows_, cols_;
    std::shared_ptr<pv::pages::File> file_;
    py::object held_;     // the C allocator's buffer (an Array), without a memory file
    bool given_ = false;  // whether held_ itself went into a table
};

inline py::object symbol_columns(const py::list& names) {
    return mod("pandas").attr("Index")(names, py::arg("dtype") = "object", py::arg("name") = "symbol");
}

}  // namespace pv::data_glue
