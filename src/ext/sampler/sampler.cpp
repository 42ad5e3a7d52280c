// Python faces of the event sampler: argument checks and table plumbing around
// the native scan. The elapsed time and the cumulative move of a price table
// are computed once per call and shared by every scan of that call (one per
// label when labels are sampled one by one). Masking always builds new tables;
// a table of the given map is never written into, since other maps (the
// engine's map holds the very label tables) may still hold it.
#include "py/api.hpp"
#include "py/arguments.hpp"
#include "py/ops.hpp"
#include "py/dates.hpp"
#include "py/schema.hpp"
#include "py/table.hpp"

#include "sampler/native/sampler.hpp"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace pv::ops;
using pv::table::shape_text;

namespace ns = pv::sampler;

// "any" / "all", or nothing for any other value (an error only once a cell is scanned).
std::optional<ns::TriggerMode> trigger_mode_of(py::handle mode) {
    if (equals(mode, "any")) return ns::TriggerMode::Any;
    if (equals(mode, "all")) return ns::TriggerMode::All;
    return std::nullopt;
}

[[noreturn]] void unsupported_trigger_mode() { throw py::value_error("only support any and all"); }

// A 2-D float64 view of a table's values, read in place when the table is one
// float64 block (its column-major block), converted otherwise.
pv::table::Values<double> values_of(py::handle table) {
    return pv::table::read<double>(table, "expected a two-dimensional table");
}

// The row stamps of a table as int64 nanoseconds.
py::array_t<std::int64_t> stamps_of(py::handle index) {
    return pv::table::integer_stamps(index, "the price table's index must hold integer nanosecond time stamps, got dtype ");
}

// Column-major arrays of (rows, cols), to be filled natively.
py::array new_bool_array(std::size_t rows, std::size_t cols) {
    return pv::table::new_matrix<bool>(static_cast<int64_t>(rows), static_cast<int64_t>(cols));
}

py::array_t<double, py::array::f_style> new_double_array(std::size_t rows, std::size_t cols) {
    return pv::table::new_matrix<double>(static_cast<int64_t>(rows), static_cast<int64_t>(cols));
}

// The price table's elapsed time and cumulative move, built on first use.
class PricePaths {
public:
    PricePaths(py::handle price, bool shared) : price_(py::reinterpret_borrow<py::object>(price)), shared_(shared) {}

    const ns::Paths& get() {
        if (!built_) {
            py::object index = price_.attr("index");
            if (py::len(index) == 0) {
                // the first row's stamp is where elapsed time starts
                throw py::index_error("index 0 is out of bounds for axis 0 with size 0");
            }
            py::array_t<std::int64_t> stamps = stamps_of(index);
            pv::table::Values<double> values = values_of(price_);
            py::gil_scoped_release release;
            ns::build_paths(stamps.data(), 1, values, values.rows, values.cols, shared_, paths_);
            built_ = true;
        }
        return paths_;
    }

private:
    py::object price_;
    bool shared_;
    bool built_ = false;
    ns::Paths paths_;
};

// A sampling threshold as a double. NaN is refused naming it: every comparison
// with it is false, so it would never trigger (or always, under "any") without
// a word; an infinity is a threshold that never triggers.
double threshold(const char* name, py::handle v) {
    const double x = as_double(v);
    if (std::isnan(x))
        throw py::value_error(std::string(name) + " must be a number, not NaN (math.inf never triggers), got " +
                              py::repr(v).cast<std::string>());
    return x;
}

py::object check_is_triggered(const pv::Args<5>& c) {
    const auto [trigger_mode, min_time, min_move, time, move] = c.bind();
    using pv::schema::Path;
    pv::arguments::number(Path("min_time"), min_time, "a number of seconds");
    pv::arguments::number(Path("min_move"), min_move, "a number (the move that triggers)");
    pv::arguments::number(Path("time"), time, "a number of seconds since the last sample");
    pv::arguments::number(Path("move"), move, "a number (the move since the last sample)");
    // a threshold that is a NaN number (any other value compares as it compares)
    for (const auto& [name, v] : {std::pair{"min_time", min_time}, std::pair{"min_move", min_move}})
        if (pv::whole_numbers::real(v)) threshold(name, v);
    auto ge = [](py::handle a, py::handle b) {
        const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_GE);
        if (r < 0) throw py::error_already_set();
        return r != 0;
    };
    if (equals(trigger_mode, "any")) return py::bool_(ge(time, min_time) || ge(move, min_move));
    if (equals(trigger_mode, "all")) return py::bool_(ge(time, min_time) && ge(move, min_move));
    unsupported_trigger_mode();
}
PV_FUNCTION("check_is_triggered(trigger_mode, min_time, min_move, time, move)", check_is_triggered);

py::object sample_valid_data(const pv::Args<6>& c) {
    const auto [price, is_valid, is_move_shared, trigger_mode, min_time, min_move] = c.bind();
    pv::arguments::number(pv::schema::Path("min_time"), min_time, "a number of seconds");
    pv::arguments::number(pv::schema::Path("min_move"), min_move, "a number (the move that triggers)");
    py::object index = price.attr("index"), symbols = price.attr("columns");
    const bool shared = pv::ops::flag_truth("is_move_shared", is_move_shared);
    PricePaths paths(price, shared);

    const std::size_t rows = py::len(index), cols = py::len(symbols);
    py::array is_sampled = new_bool_array(rows, cols);
    if (rows == 0) paths.get();  // raises: no first stamp to measure from

    py::array valid = py::reinterpret_borrow<py::array>(
        np().attr("asarray")(is_valid).attr("astype")(py::str("bool"), py::arg("copy") = false));
    if (valid.ndim() != 2 || static_cast<std::size_t>(valid.shape(0)) != rows ||
        static_cast<std::size_t>(valid.shape(1)) != cols) {
        std::string got = "(";
        for (py::ssize_t d = 0; d < valid.ndim(); ++d) got += (d ? ", " : "") + std::to_string(valid.shape(d));
        got += valid.ndim() == 1 ? ",)" : ")";
        throw py::index_error("is_valid must have the shape of price " + shape_text(rows, cols) + ", got " + got);
    }

    const std::size_t scanned_cells = rows * (shared ? 1 : cols);
    const auto mode = trigger_mode_of(trigger_mode);
    if (!mode) {
        if (scanned_cells > 0) unsupported_trigger_mode();
    }
    const double time_limit = threshold("min_time", min_time), move_limit = threshold("min_move", min_move);

    auto* out = static_cast<std::uint8_t*>(is_sampled.mutable_data());
    if (scanned_cells > 0) {
        const ns::Paths& p = paths.get();
        const auto* vbase = static_cast<const std::uint8_t*>(valid.data());
        const std::ptrdiff_t vrs = valid.strides(0), vcs = valid.strides(1);
        py::gil_scoped_release release;
        ns::scan(
            p, shared,
            [&](std::size_t i, std::size_t s) {
                return vbase[static_cast<std::ptrdiff_t>(i) * vrs + static_cast<std::ptrdiff_t>(s) * vcs] != 0;
            },
            *mode,
            time_limit, move_limit, out);
    } else {
        std::fill(out, out + rows * cols, std::uint8_t(0));
    }
    return frame(is_sampled, index, symbols);
}
PV_FUNCTION("sample_valid_data(price, is_valid, is_move_shared, trigger_mode, min_time, min_move)",
            sample_valid_data);

bool all_float64(py::handle table) {
    py::object dtypes = table.attr("dtypes");
    py::object f64 = np().attr("dtype")("float64");
    for (py::handle dt : dtypes.attr("tolist")()) {
        if (!dt.equal(f64)) return false;
    }
    return true;
}

// The cells of `table` that `is_sampled` (column-major over price's rows and
// symbols) marks, matched by stamp and symbol; NaN elsewhere. Always a new table.
// Tables are added one by one (the checks and pandas' own masking of other
// kinds of values happen then, in order); the float tables are masked together
// natively by finish(), which returns every result in the order added.
class Masker {
public:
    Masker(py::handle price_index, py::handle symbols, const std::uint8_t* is_sampled, py::handle sampled_array)
        : index_(py::reinterpret_borrow<py::object>(price_index)),
          symbols_(py::reinterpret_borrow<py::object>(symbols)),
          sampled_(is_sampled),
          sampled_array_(py::reinterpret_borrow<py::object>(sampled_array)),
          rows_(py::len(price_index)) {}

    void add(py::handle table) {
        Entry e;
        if (!py::isinstance(table, pd().attr("DataFrame")) || !all_float64(table)) {
            // other kinds of values get pandas' own masking
            e.done = table.attr("where")(sampled_frame());
            entries_.push_back(std::move(e));
            return;
        }
        e.index = table.attr("index");
        e.columns = table.attr("columns");
        if (!same_axis(e.index, index_)) e.row_map = indexer(index_, e.index);
        if (!same_axis(e.columns, symbols_)) e.col_map = indexer(symbols_, e.columns);
        e.values.emplace(values_of(table));
        e.out = new_double_array(e.values->rows, e.values->cols);
        entries_.push_back(std::move(e));
    }

    std::vector<py::object> finish() {
        std::vector<ns::MaskJob> jobs;
        for (Entry& e : entries_) {
            if (e.done) continue;
            ns::MaskJob job;
            job.table = *e.values;
            job.rows = e.values->rows;
            job.cols = e.values->cols;
            job.row_map = e.row_map ? static_cast<const std::int64_t*>(e.row_map->data()) : nullptr;
            job.col_map = e.col_map ? static_cast<const std::int64_t*>(e.col_map->data()) : nullptr;
            job.out = e.out.mutable_data();
            jobs.push_back(job);
        }
        {
            py::gil_scoped_release release;
            ns::mask_tables(jobs, sampled_, rows_);
        }
        std::vector<py::object> results;
        results.reserve(entries_.size());
        for (Entry& e : entries_) results.push_back(e.done ? e.done : frame(e.out, e.index, e.columns));
        entries_.clear();
        return results;
    }

private:
    static bool same_axis(py::handle a, py::handle b) {
        return a.is(b) || truth(a.attr("equals")(b));
    }
    static py::array indexer(py::handle source, py::handle target) {
        py::object r = source.attr("get_indexer")(target);
        return py::reinterpret_borrow<py::array>(r.attr("astype")(np().attr("int64"), py::arg("copy") = false));
    }
    py::object sampled_frame() {
        if (!sampled_frame_) sampled_frame_ = frame(sampled_array_, index_, symbols_);
        return *sampled_frame_;
    }

    struct Entry {
        py::object done;  // pandas' own result, or empty
        py::object index, columns;
        std::optional<py::array> row_map, col_map;
        std::optional<pv::table::Values<double>> values;
        py::array_t<double, py::array::f_style> out;
    };

    py::object index_, symbols_;
    std::vector<Entry> entries_;
    const std::uint8_t* sampled_;
    py::object sampled_array_;
    std::size_t rows_;
    std::optional<py::object> sampled_frame_;
};

// The sampler parameters by name, read and checked before anything changes.
struct SamplerParams {
    py::object recency_method, recency_limit, is_invalid_skipped, is_move_shared, trigger_mode, min_time, min_move,
        date;
};

using namespace pv::schema;
const Schema<SamplerParams> kSamplerParams{
    "sampler_params",
    "sampler.sample_data",
    {{{"recency_method",
       choice({"linear", "exponential"}, OrFalse, "only support linear and exponential"),
       {.meaning = "how the dates' weights rise along `Constants.DATES`, in the list's order as given (nothing "
                   "sorts it), so dates listed later get lower thresholds and more samples; the date sampled must "
                   "be one of them",
        .allowed = "\"linear\", \"exponential\", or a false value (equal weights); anything else fails with "
                   "\"only support linear and exponential\"",
        .example = "`\"linear\"`"}},
      &SamplerParams::recency_method},
     {{"recency_limit", any("number"),
       {.meaning = "the last date's weight over the first date's, before the weights are scaled to mean 1",
        .allowed = "> 0 (read when \"recency_method\" is true)",
        .example = "`2`"}},
      &SamplerParams::recency_limit},
     {{"is_invalid_skipped", flag(),
       {.meaning = "sample each label on its own non-missing cells (each label table keeps only its own samples) "
                   "instead of all cells",
        .example = "`True`"}},
      &SamplerParams::is_invalid_skipped},
     {{"is_move_shared", flag(),
       {.meaning = "sample all symbols together on their mean move", .example = "`False`"}},
      &SamplerParams::is_move_shared},
     {{"trigger_mode", choice({"any", "all"}, NoFalse, "only support any and all"),
       {.meaning = "\"any\": time or move reaches its threshold; \"all\": both do",
        .allowed = "\"any\", \"all\"; anything else fails with \"only support any and all\"",
        .example = "`\"any\"`"}},
      &SamplerParams::trigger_mode},
     {{"min_time", number("a number of seconds", {.infinite_ok = true}),
       {.meaning = "seconds since the last sample that trigger one (divided by the date's weight)",
        .allowed = "any number but NaN; <= 0 samples every valid cell under \"any\"",
        .example = "`60`"}},
      &SamplerParams::min_time},
     {{"min_move", number("a number of basis points", {.infinite_ok = true}),
       {.meaning = "basis points of cumulative absolute log move since the last sample that trigger one (divided by "
                   "the date's weight)",
        .allowed = "any number but NaN",
        .example = "`20.0`"}},
      &SamplerParams::min_move},
     {{"date", any("text"), {.hidden = true}}, &SamplerParams::date}},
    {{"a true \"recency_method\" needs a positive \"recency_limit\"",
      [](const Path& at, const Values& v) {
          if (!truth(v["recency_method"])) return;
          number("a positive number", {.lo = 0, .lo_open = true}).check(at.key("recency_limit"), v["recency_limit"]);
      }}}};

// Cuts each basic feature's table to the rows of the run's day. Every cut is
// made before any is written back, so a missing basic feature changes nothing.
void cut_to_run_day(py::handle features_map, py::handle basic_features, const pv::dates::RunDay& day,
                    py::handle dump_time_interval) {
    const pv::DayWindow window = day.window(dump_time_interval);
    const py::int_ start_time(window.start), end_time(window.end);

    std::vector<std::pair<py::object, py::object>> cuts;
    for (py::handle key : basic_features) {
        py::object table = getitem(features_map, key);
        py::object idx = table.attr("index");
        py::object cut;
        if (truth(idx.attr("is_monotonic_increasing"))) {
            // a row slice of a sorted index: no copy of the table
            py::object a = idx.attr("searchsorted")(start_time, py::arg("side") = "left");
            py::object b = idx.attr("searchsorted")(end_time, py::arg("side") = "right");
            cut = table.attr("iloc").attr("__getitem__")(py::slice(a, b, py::none()));
        } else {
            py::object inside = (idx.attr("__ge__")(start_time)).attr("__and__")(idx.attr("__le__")(end_time));
            cut = table.attr("loc").attr("__getitem__")(inside);
        }
        cuts.emplace_back(py::reinterpret_borrow<py::object>(key), cut);
    }
    for (auto& [key, cut] : cuts) setitem(features_map, key, cut);
}

// One call of sample_data after the day's cut: the price table it samples on,
// the thresholds weighted by the date, the scan every label shares and the
// union of the cells sampled (column-major over price's rows and symbols).
struct SampleCall {
    py::handle features_map;
    const SamplerParams& p;

    py::object price, index, symbols;
    std::size_t rows = 0, cols = 0;
    py::object weighted_min_time, weighted_min_move;

    // The scan is this submodule's sample_valid_data: run natively on elapsed
    // time and moves computed once for every label of the call, unless a caller
    // has replaced it on the submodule, in which case the replacement is called.
    py::object scan_fn;
    bool own_scan = false, shared = false;
    std::optional<PricePaths> paths;
    std::optional<ns::TriggerMode> mode;
    std::size_t cells_per_scan = 0;
    double w_min_time = 0.0, w_min_move = 0.0;

    py::array is_sampled;
    std::uint8_t* sampled = nullptr;

    SampleCall(py::handle map, const SamplerParams& params) : features_map(map), p(params) {}
    void read_price();
    void weigh_thresholds();
    void choose_scan();
    void clear_sampled();
    void sample_each_label(py::handle tools);
    void sample_every_cell();
    py::dict mask_every_table();

private:
    template <typename Valid, typename ValidArray>
    void scan(Valid valid, ValidArray valid_array, std::uint8_t* out);
    void scan_by_replacement(py::handle valid, std::uint8_t* out) const;
    void check_label_lines_up(py::handle label, py::handle key) const;
};

void SampleCall::read_price() {
    price = getitem(features_map, "price");
    index = price.attr("index");
    symbols = price.attr("columns");
    rows = py::len(index);
    cols = py::len(symbols);
}

void SampleCall::weigh_thresholds() {
    py::object weight_date = pv::dates::run_date_weight(p.recency_method, p.recency_limit, p.date);
    weighted_min_time = p.min_time / weight_date;
    weighted_min_move = p.min_move / weight_date;
}

void SampleCall::choose_scan() {
    scan_fn = pv::sub("sampler").attr("sample_valid_data");
    own_scan = pv::is_own(scan_fn, "sample_valid_data");
    shared = truth(p.is_move_shared);
    paths.emplace(price, shared);
    mode = trigger_mode_of(p.trigger_mode);
    cells_per_scan = rows * (shared ? 1 : cols);
    w_min_time = own_scan ? as_double(weighted_min_time) : 0.0;
    w_min_move = own_scan ? as_double(weighted_min_move) : 0.0;
}

void SampleCall::clear_sampled() {
    is_sampled = new_bool_array(rows, cols);
    sampled = static_cast<std::uint8_t*>(is_sampled.mutable_data());
    std::fill(sampled, sampled + rows * cols, std::uint8_t(0));
}

// One scan into `out` (column-major rows x cols); `valid` answers for cell (i, s)
// and `valid_array` builds the same validity as an array for a replacement.
template <typename Valid, typename ValidArray>
void SampleCall::scan(Valid valid, ValidArray valid_array, std::uint8_t* out) {
    if (!own_scan) {
        scan_by_replacement(valid_array(), out);
        return;
    }
    if (rows == 0) paths->get();  // raises: no first stamp to measure from
    if (!mode && cells_per_scan > 0) unsupported_trigger_mode();
    if (cells_per_scan == 0) {
        std::fill(out, out + rows * cols, std::uint8_t(0));
        return;
    }
    const ns::Paths& paths_built = paths->get();
    py::gil_scoped_release release;
    ns::scan(paths_built, shared, valid, *mode, w_min_time, w_min_move, out);
}

// Calls the caller's replacement and copies its answer into `out`.
void SampleCall::scan_by_replacement(py::handle valid, std::uint8_t* out) const {
    py::object r = scan_fn(price, valid, p.is_move_shared, p.trigger_mode, weighted_min_time, weighted_min_move);
    py::array got = py::reinterpret_borrow<py::array>(
        np().attr("asarray")(r).attr("astype")(py::str("bool"), py::arg("copy") = false));
    if (got.ndim() != 2 || static_cast<std::size_t>(got.shape(0)) != rows ||
        static_cast<std::size_t>(got.shape(1)) != cols) {
        throw py::value_error("sample_valid_data must return a table of the price table's shape " +
                              shape_text(rows, cols));
    }
    const auto* base = static_cast<const std::uint8_t*>(got.data());
    const std::ptrdiff_t rs = got.strides(0), cs = got.strides(1);
    for (std::size_t s = 0; s < cols; ++s)
        for (std::size_t i = 0; i < rows; ++i)
            out[s * rows + i] = base[static_cast<std::ptrdiff_t>(i) * rs + static_cast<std::ptrdiff_t>(s) * cs];
}

// Validity is read by position, so a label must line up with price cell for cell.
void SampleCall::check_label_lines_up(py::handle label, py::handle key) const {
    const pv::table::Mismatch mismatch =
        py::isinstance(label, pd().attr("DataFrame"))
            ? pv::table::compare(py::len(label.attr("index")), py::len(label.attr("columns")), label.attr("index"),
                                 label.attr("columns"), rows, cols, index, symbols)
            : pv::table::Mismatch::Shape;
    if (mismatch == pv::table::Mismatch::Shape) {
        throw py::index_error("label table " + str_text(key) + " must have the shape of the price table " +
                              shape_text(rows, cols));
    }
    if (mismatch != pv::table::Mismatch::None) {
        throw py::value_error("label table " + str_text(key) + " must have the rows and columns of the price table");
    }
}

// Each label is sampled on its own non-missing cells and keeps only its own
// samples (a new table in the map); the cells sampled for any label add up.
void SampleCall::sample_each_label(py::handle tools) {
    py::list keys(py::reinterpret_steal<py::object>(PySequence_List(features_map.attr("keys")().ptr())));
    py::object ret_cols = tools.attr("get_required_cols")(keys, "label");
    py::array sub = new_bool_array(rows, cols);
    auto* sub_out = static_cast<std::uint8_t*>(sub.mutable_data());
    for (py::handle ret_col : ret_cols) {
        py::object label = getitem(features_map, ret_col);
        check_label_lines_up(label, ret_col);
        const pv::table::Values<double> values = values_of(label);
        const pv::TableView<double> v = values;
        scan([v](std::size_t i, std::size_t s) { return !std::isnan(v.at(i, s)); },
             [&] { return label.attr("notna")().attr("to_numpy")(); }, sub_out);
        auto masked = new_double_array(rows, cols);
        double* dst = masked.mutable_data();
        {
            py::gil_scoped_release release;
            ns::mask_table(values, rows, cols, nullptr, nullptr, sub_out, rows, dst);
            ns::or_into(sub_out, rows * cols, sampled);
        }
        setitem(features_map, ret_col, frame(masked, label.attr("index"), label.attr("columns")));
    }
}

void SampleCall::sample_every_cell() {
    scan([](std::size_t, std::size_t) { return true; },
         [&] { return np().attr("ones")(py::make_tuple(rows, cols), py::arg("dtype") = "bool"); }, sampled);
}

// Every table of the map masked to the sampled cells, as a new map in the same order.
py::dict SampleCall::mask_every_table() {
    Masker mask(index, symbols, sampled, is_sampled);
    std::vector<py::object> keys;
    for (const auto& [key, table] : pv::ops::mapping_items(features_map, "features_map")) {
        keys.push_back(key);
        mask.add(table);
    }
    std::vector<py::object> masked = mask.finish();
    py::dict result;
    for (std::size_t t = 0; t < keys.size(); ++t) result[keys[t]] = masked[t];
    return result;
}

py::object sample_data(const pv::Args<2>& c) {
    const auto [features_map, sampler_params_dict] = c.bind();
    pv::arguments::features_map(features_map);
    py::object tools = pv::sub("tools");
    py::object constants = tools.attr("Constants");
    py::object dump_time_interval = constants.attr("DUMP_TIME_INTERVAL");
    py::object basic_features = constants.attr("get_basic_features")();
    SamplerParams p = kSamplerParams.bind(sampler_params_dict);
    // the run date by the rule every stage reads it with; what else that rule
    // takes than a plain text (the same digits as an int, a Timestamp) finds
    // its weight among Constants.DATES by its plain text, as the data stage
    // reads its files by it
    const pv::dates::RunDay day = pv::dates::params_day(p.date, "sampler_params");
    std::int64_t plain = 0;
    if (!pv::dates::plain_day(p.date, plain)) p.date = pv::dates::day_text(day.day);

    cut_to_run_day(features_map, basic_features, day, dump_time_interval);
    SampleCall call(features_map, p);
    call.read_price();
    call.weigh_thresholds();
    call.choose_scan();
    call.clear_sampled();
    if (truth(p.is_invalid_skipped)) {
        call.sample_each_label(tools);
    } else {
        call.sample_every_cell();
    }
    return call.mask_every_table();
}
PV_FUNCTION("sample_data(features_map, sampler_params_dict)", sample_data);

}  // namespace
