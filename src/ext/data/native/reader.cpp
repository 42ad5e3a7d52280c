// The sources of one date: each file's table settled on the day's grid (rows
// stamped off it or repeated dropped, with a warning), the fallback from one
// source to the next or the gap fill of combined sources, and the fast path
// that reads each file straight into its block of a date's output columns.
// Python-free.
#include "data/native/reader.hpp"
#include "data/native/sources.hpp"
#include "native/nan.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <unordered_map>

namespace pv::data {

void settle_on_grid(DayTable& t, const DayGrid& grid, RowDrops& drops) {
    const std::size_t n = t.rows();
    if (n == 0 || grid.rows == 0) {
        drops.off_grid += n;
        t.ts.clear();
        t.values.clear();
        return;
    }
    const std::int64_t first = grid.first_ts, last = grid.last_ts();
    // from the end, so that the last row written of a stamp is the one kept
    std::vector<char> seen(grid.rows, 0), keep(n, 0);
    std::size_t kept = 0;
    for (std::size_t i = n; i-- > 0;) {
        const std::int64_t v = t.ts[i];
        if (v < first || v > last || (v - first) % grid.step != 0) {
            ++drops.off_grid;
            continue;
        }
        char& s = seen[static_cast<std::size_t>((v - first) / grid.step)];
        if (s) {
            ++drops.repeated;
            continue;
        }
        s = keep[i] = 1;
        ++kept;
    }
    if (kept == n) return;
    // in place: row i of column j moves to kept position k <= i of a column
    // that starts no later than before
    for (std::size_t j = 0; j < t.cols(); ++j) {
        const double* src = t.values.data() + j * n;
        double* dst = t.values.data() + j * kept;
        for (std::size_t i = 0, k = 0; i < n; ++i)
            if (keep[i]) dst[k++] = src[i];
    }
    for (std::size_t i = 0, k = 0; i < n; ++i)
        if (keep[i]) t.ts[k++] = t.ts[i];
    t.ts.resize(kept);
    t.values.resize(kept * t.cols());
}

CellRule raw_column_rule(std::string_view bare_name) {
    struct Named {
        std::string_view name;
        CellRule rule;
    };
    using enum CellRule;
    static constexpr Named kRules[] = {
        // trade bars: prices, counts of trades by side, quantities and notionals
        {"open", Positive}, {"high", Positive}, {"low", Positive}, {"close", Positive},
        {"bc", NonNegative}, {"sc", NonNegative}, {"bq", NonNegative}, {"sq", NonNegative},
        {"bpq", NonNegative}, {"spq", NonNegative},
        // best bid/offer: mid and best prices, best-level queues, their signed
        // changes, the count of mid changes and the mid's move
        {"mopen", Positive}, {"mhigh", Positive}, {"mlow", Positive}, {"mclose", Positive},
        {"bid_p", Positive}, {"ask_p", Positive}, {"bid_q", NonNegative}, {"ask_q", NonNegative},
        {"bid_idq", Finite}, {"ask_idq", Finite}, {"mc", NonNegative}, {"bbo_mid_move", Finite},
        // order book: cumulative depth sizes and notionals
        {"bid_l5_q", NonNegative}, {"ask_l5_q", NonNegative}, {"bid_l15_q", NonNegative},
        {"ask_l15_q", NonNegative}, {"bid_l25_q", NonNegative}, {"ask_l25_q", NonNegative},
        {"bid_l5_pq", NonNegative}, {"ask_l5_pq", NonNegative}, {"bid_l15_pq", NonNegative},
        {"ask_l15_pq", NonNegative}, {"bid_l25_pq", NonNegative}, {"ask_l25_pq", NonNegative},
        // funding: a rate of either sign and the next funding time
        {"funding_rate", Finite}, {"funding_time_sec", Finite},
        {"index_price", Positive},
    };
    for (const Named& n : kRules)
        if (n.name == bare_name) return n.rule;
    return Any;
}

CellRule CellRules::of_label(std::string_view label) const {
    if (by_column.empty()) return CellRule::Any;
    const std::size_t dot = label.rfind('.');
    const std::string column(dot == std::string_view::npos ? label : label.substr(dot + 1));
    auto it = by_column.find(column);
    return it == by_column.end() ? CellRule::Any : it->second;
}

namespace {

constexpr double kMax = std::numeric_limits<double>::max();

// Whether a cell breaks its rule: NaN never does (it is missing already).
template <CellRule R>
inline bool breaks(double v) {
    bool in_range;
    if constexpr (R == CellRule::Positive) in_range = v > 0 && v <= kMax;
    else if constexpr (R == CellRule::NonNegative) in_range = v >= 0 && v <= kMax;
    else in_range = v >= -kMax && v <= kMax;
    return !in_range && v == v;
}

// Whether any cell of col[0, n) breaks the rule: a clean column (nearly every
// one) is only read, two cells a step.
template <CellRule R>
bool any_breaks(const double* col, std::size_t n) {
    std::size_t i = 0;
    bool any = false;
#if defined(__SSE2__)
    const __m128d lo = R == CellRule::Finite ? _mm_set1_pd(-kMax) : _mm_setzero_pd(), hi = _mm_set1_pd(kMax);
    __m128d bad = _mm_setzero_pd();
    for (; i + 2 <= n; i += 2) {
        const __m128d v = _mm_loadu_pd(col + i);
        const __m128d low_ok = R == CellRule::Positive ? _mm_cmpgt_pd(v, lo) : _mm_cmpge_pd(v, lo);
        const __m128d ok = _mm_or_pd(_mm_and_pd(low_ok, _mm_cmple_pd(v, hi)), _mm_cmpunord_pd(v, v));
        bad = _mm_or_pd(bad, _mm_xor_pd(ok, _mm_castsi128_pd(_mm_set1_epi32(-1))));
    }
    any = _mm_movemask_pd(bad) != 0;
#endif
    for (; i < n; ++i) any |= breaks<R>(col[i]);
    return any;
}

template <CellRule R>
std::size_t mask_cells(double* col, std::size_t n) {
    if (!any_breaks<R>(col, n)) return 0;
    std::size_t bad = 0;
    for (std::size_t i = 0; i < n; ++i)
        if (breaks<R>(col[i])) {
            col[i] = kNaN;
            ++bad;
        }
    return bad;
}

const char* rule_text(CellRule rule) {
    switch (rule) {
        case CellRule::Positive: return " (a price not above 0 or not finite)";
        case CellRule::NonNegative: return " (a volume, quantity, notional or count below 0 or not finite)";
        case CellRule::Finite: return " (a queue change, funding rate, move or time not finite)";
        case CellRule::Any: break;
    }
    return "";
}

}  // namespace

std::size_t mask_impossible(double* col, std::size_t n, CellRule rule) {
    switch (rule) {
        case CellRule::Positive: return mask_cells<CellRule::Positive>(col, n);
        case CellRule::NonNegative: return mask_cells<CellRule::NonNegative>(col, n);
        case CellRule::Finite: return mask_cells<CellRule::Finite>(col, n);
        case CellRule::Any: break;
    }
    return 0;
}

FileError impossible_cells_note(const std::string& path, const std::vector<MaskedColumn>& masked) {
    std::size_t total = 0;
    std::string parts;
    for (const MaskedColumn& m : masked) {
        total += m.cells;
        parts += (parts.empty() ? "" : ", ") + std::to_string(m.cells) + " in " + py_repr(m.label) +
                 rule_text(m.rule);
    }
    return {"ImpossibleValuesWarning",
            std::to_string(total) + (total == 1 ? " cell" : " cells") + " of " + py_repr(path) +
                " read as missing: " + parts};
}

namespace {

std::string rows_text(std::size_t n) { return std::to_string(n) + (n == 1 ? " row" : " rows"); }

// The impossible cells of a settled table read as missing, with the file's
// one warning.
void mask_table(DayTable& t, const std::string& path, const CellRules& rules, std::vector<FileError>& notes) {
    if (rules.by_column.empty()) return;
    std::vector<MaskedColumn> masked;
    for (std::size_t j = 0; j < t.cols(); ++j) {
        const CellRule r = rules.of_label(t.labels[j]);
        if (const std::size_t n = mask_impossible(t.col(j), t.rows(), r)) masked.push_back({t.labels[j], r, n});
    }
    if (!masked.empty()) notes.push_back(impossible_cells_note(path, masked));
}

}  // namespace

namespace {

// The bars a parsed table (rows in file order) is known to have lost inside
// it. Each place where the text lost something lies between two rows: a frame
// that broke off before a later one, a header line after the first (a restart),
// a line of more or fewer cells. The bars stamped strictly between the row
// before it and the row after it are lost where any is due there: a restart
// whose bars go on at the next bar due lost none. A damaged frame or a
// malformed line is a loss whatever the stamps around it say.
void note_lost_bars(DayTable& t, const TextCut& cut, const LeftOut& left, const DayGrid& grid) {
    t.broken = false;
    t.lost.clear();
    const std::size_t n = t.rows();
    auto place = [&](std::size_t rows_before, bool loss) {
        // before the first row: from the day's first bar on
        const std::int64_t after = rows_before > 0 ? t.ts[rows_before - 1] : grid.first_ts - grid.step;
        const std::int64_t before = rows_before < n ? t.ts[rows_before] : std::numeric_limits<std::int64_t>::max();
        const bool due = static_cast<__int128>(before) - after > grid.step;
        if (due) t.lost.push_back({after, before});
        t.broken = t.broken || loss || due;
    };
    if (left.row_at.size() == n)
        for (const FrameBreak& b : cut.breaks)
            place(static_cast<std::size_t>(std::lower_bound(left.row_at.begin(), left.row_at.end(), b.text_at) -
                                           left.row_at.begin()),
                  b.damaged);
    for (const HeaderAgain& h : left.headers) place(h.rows_before, false);
    for (std::size_t r : left.bad_rows_before) place(r, true);
    // in order and apart, for lost_at's search
    std::sort(t.lost.begin(), t.lost.end(), [](const DayTable::Span& a, const DayTable::Span& b) {
        return a.after < b.after;
    });
    std::size_t k = 0;
    for (const DayTable::Span& sp : t.lost) {
        if (k > 0 && sp.after < t.lost[k - 1].before) {
            t.lost[k - 1].before = std::max(t.lost[k - 1].before, sp.before);
        } else {
            t.lost[k++] = sp;
        }
    }
    t.lost.resize(k);
}

}  // namespace

bool settle_file_table(std::string_view text, const TextCut& cut, const std::string& path,
                       const std::string& index_name, const DayGrid& grid, const CellRules& rules, DayTable& out,
                       std::vector<FileError>& notes, FileError& err) {
    LeftOut left;
    if (!parse_day_table(text, index_name, grid.max_file_rows(), out, left, err)) {
        // nothing whole before the cut (no header, or no row): the file is unreadable as its unfinished frame
        if (cut.frame && err.kind == "EmptyDataError") err = unfinished_frame_error();
        return false;
    }
    const std::size_t noted = notes.size();
    text_notes(text, index_name, cut, left, out, path, notes);
    out.loss_notes = notes.size() - noted;
    out.cut = cut.frame || left.last_cut;
    out.cut_after = out.ts.back();
    note_lost_bars(out, cut, left, grid);
    RowDrops drops;
    settle_on_grid(out, grid, drops);
    const std::string seconds = std::to_string(grid.step / 1000000000) + "-second";
    if (out.rows() == 0) {
        err = {"EmptyDataError", "No rows on the day's " + seconds + " grid: " + rows_text(drops.off_grid) +
                                     " stamped off it"};
        return false;
    }
    if (drops.off_grid)
        notes.push_back({"OffGridRowsWarning", rows_text(drops.off_grid) + " of " + py_repr(path) +
                                                   " stamped off the day's " + seconds + " grid dropped"});
    if (drops.repeated)
        notes.push_back({"RepeatedRowsWarning", rows_text(drops.repeated) + " of " + py_repr(path) +
                                                    " repeating a time stamp dropped, the last row written of each "
                                                    "stamp kept"});
    mask_table(out, path, rules, notes);
    return true;
}

bool load_day_table(const std::string& path, const std::string& index_name, const DayGrid& grid,
                    const CellRules& rules, DayTable& out, std::vector<FileError>& notes, FileError& err) {
    ByteBuffer raw, text;
    TextCut cut;
    if (!read_file_text(path, raw, text, err, cut)) return false;
    raw.release();
    try {
        return settle_file_table(text.view(), cut, path, index_name, grid, rules, out, notes, err);
    } catch (const std::bad_alloc&) {
        out = DayTable();
        err = {"MemoryError", "not enough memory to read the file"};
        return false;
    }
}

namespace {

// Every missing cell of a base table takes the cell of `other` at the same stamp
// and column label. Base row i has stamp base_ts[i] and lies at offset
// row_off[i] (i itself when row_off is empty) of its column base_cols[j]
// (label base_labels[j]). Repeated stamps in `other` cannot be aligned.
bool fill_by_stamp(const std::int64_t* base_ts, std::size_t nb, const std::vector<std::size_t>& row_off,
                   const std::vector<std::string_view>& base_labels, const std::vector<double*>& base_cols,
                   const DayTable& other, FileError& err) {
    const std::size_t no = other.rows();
    std::vector<std::ptrdiff_t> row_of(nb, -1);
    if (nb == no && std::equal(base_ts, base_ts + nb, other.ts.begin())) {
        for (std::size_t i = 0; i < nb; ++i) row_of[i] = static_cast<std::ptrdiff_t>(i);
    } else {
        std::unordered_map<std::int64_t, std::ptrdiff_t> pos;
        pos.reserve(no * 2);
        for (std::size_t i = 0; i < no; ++i) {
            if (!pos.emplace(other.ts[i], static_cast<std::ptrdiff_t>(i)).second) {
                err = {"ValueError", "cannot reindex on an axis with duplicate labels"};
                return false;
            }
        }
        for (std::size_t i = 0; i < nb; ++i) {
            auto it = pos.find(base_ts[i]);
            if (it != pos.end()) row_of[i] = it->second;
        }
    }
    std::unordered_map<std::string_view, std::size_t> col_of;
    for (std::size_t j = 0; j < other.cols(); ++j) col_of.emplace(other.labels[j], j);
    for (std::size_t j = 0; j < base_labels.size(); ++j) {
        auto it = col_of.find(base_labels[j]);
        if (it == col_of.end()) continue;
        double* b = base_cols[j];
        const double* o = other.col(it->second);
        for (std::size_t i = 0; i < nb; ++i) {
            const std::size_t at = row_off.empty() ? i : row_off[i];
            if (std::isnan(b[at]) && row_of[i] >= 0) b[at] = o[row_of[i]];
        }
    }
    return true;
}

const FileError kOutOfMemory{"MemoryError", "not enough memory to read the file"};
const CellRules kNoRules;

}  // namespace

namespace {

// A base known to have lost bars grows by the rows of `other` it lacks at the
// bars it lost, in `other`'s order, their cells missing until filled.
void add_lost_rows(DayTable& base, const DayTable& other) {
    std::unordered_map<std::int64_t, char> has;
    has.reserve(base.rows() * 2);
    for (std::int64_t v : base.ts) has.emplace(v, 1);
    std::vector<std::int64_t> added;
    for (std::int64_t v : other.ts)
        if (fills_lost_bar(base, v) && has.emplace(v, 1).second) added.push_back(v);
    if (added.empty()) return;
    const std::size_t n = base.rows(), m = n + added.size();
    std::vector<double> values(base.cols() * m, kNaN);
    for (std::size_t j = 0; j < base.cols(); ++j) std::copy(base.col(j), base.col(j) + n, values.data() + j * m);
    base.values = std::move(values);
    base.ts.insert(base.ts.end(), added.begin(), added.end());
}

}  // namespace

bool fill_missing_from(DayTable& base, const DayTable& other, FileError& err) {
    if (base.lost_bars()) add_lost_rows(base, other);
    std::vector<std::string_view> labels(base.labels.begin(), base.labels.end());
    std::vector<double*> cols;
    for (std::size_t j = 0; j < base.cols(); ++j) cols.push_back(base.col(j));
    return fill_by_stamp(base.ts.data(), base.rows(), {}, labels, cols, other, err);
}

DayRead read_day(const std::vector<std::string>& paths, bool combined, const std::string& index_name,
                 const DayGrid& grid, const CellRules& rules) {
    using Role = SourceDecision::Role;
    DayRead r;
    SourceDecision decide(combined, grid);
    DayTable held;  // fallback mode: the file of most bars among those that lost bars
    for (std::size_t i = 0; i < paths.size() && !decide.settled(); ++i) {
        DayTable t;
        FileError e;
        std::vector<FileError> notes;
        if (!load_day_table(paths[i], index_name, grid, rules, t, notes, e)) {
            decide.failed(i, naming_file(std::move(e), paths[i]));
            continue;
        }
        switch (decide.read(i, notes, t.loss_notes, t.lost_bars(), &t.ts, t.rows())) {
            case Role::Day:
            case Role::Base: r.table = std::move(t); break;
            case Role::Held: held = std::move(t); break;
            case Role::GaveWay: break;
            case Role::Fill: {
                bool ok;
                try {
                    ok = fill_missing_from(r.table, t, e);
                } catch (const std::bad_alloc&) {
                    e = kOutOfMemory;
                    ok = false;
                }
                if (!ok) decide.failed(i, naming_file(std::move(e), paths[i]));
                break;
            }
        }
    }
    if (decide.held_is_day()) r.table = std::move(held);
    SourceDecision::Outcome o = decide.finish(paths.size());
    r.has_table = o.has_table;
    r.used_source = o.used_source;
    r.unopened = o.unopened;
    r.issues = std::move(o.issues);
    if (r.has_table && r.table.rows() < grid.rows) {  // the bars a file read holds that the day lacks
        std::vector<char> present(grid.rows, 0);
        for (std::int64_t v : r.table.ts) present[static_cast<std::size_t>((v - grid.first_ts) / grid.step)] = 1;
        const std::vector<char> e = decide.elsewhere(present);
        for (std::size_t q = 0; q < e.size(); ++q)
            if (e[q]) r.elsewhere.push_back(grid.first_ts + static_cast<std::int64_t>(q) * grid.step);
    }
    return r;
}

// ---- fast path -------------------------------------------------------------------

void BlockSpec::index() {
    pos.clear();
    pos.reserve(labels.size() * 2);
    rule.clear();
    for (std::size_t k = 0; k < labels.size(); ++k) {
        pos.emplace(labels[k], k);
        rule.push_back(rules ? rules->of_label(labels[k]) : CellRule::Any);
    }
}

namespace {

// A complete day with exactly the expected columns (any order), parsed straight
// into dest. False when the text is anything else (then nothing can be said
// about dest).
bool parse_complete(std::string_view text, const std::string& index_name, const BlockSpec& spec,
                    const DayGrid& grid, double* const* dest, std::vector<std::int64_t>& ts,
                    std::vector<std::size_t>& file_order) {
    CsvHeader header;
    FileError e;
    if (!parse_header(text, index_name, header, e) || header.names.size() != spec.labels.size() + 1) return false;
    std::vector<double*> cols(header.names.size(), nullptr);
    std::vector<char> used(spec.labels.size(), 0);
    file_order.clear();
    int ts_col = -1;
    for (std::size_t c = 0; c < header.names.size(); ++c) {
        if (ts_col < 0 && header.names[c] == index_name) {
            ts_col = static_cast<int>(c);
            continue;
        }
        auto it = spec.pos.find(header.names[c]);
        if (it == spec.pos.end() || used[it->second]) return false;
        used[it->second] = 1;
        cols[c] = dest[it->second];
        file_order.push_back(it->second);
    }
    if (ts_col < 0) return false;
    ts.resize(grid.rows);
    std::size_t got = 0;
    LeftOut left;
    if (parse_body(text, header, ts_col, cols.data(), ts.data(), grid.rows, got, left, e) != BodyStatus::Ok)
        return false;
    if (got != grid.rows || left.any()) return false;
    for (std::size_t i = 0; i < grid.rows; ++i)
        if (ts[i] != grid.first_ts + static_cast<std::int64_t>(i) * grid.step) return false;
    return true;
}

// A settled table laid on the grid by stamp, so the day's rows are in time
// order whatever order the file wrote them in. A label that is not one this
// block expects (another symbol's, as a copied or renamed file carries) is
// ignored: its column counts as missing on this file's rows.
void place_table(const DayTable& t, const BlockSpec& spec, const DayGrid& grid, double* const* dest, BlockRead& out) {
    const std::size_t n = spec.labels.size();
    std::vector<std::ptrdiff_t> col_at(t.cols(), -1);
    for (std::size_t j = 0; j < t.cols(); ++j) {
        auto it = spec.pos.find(t.labels[j]);
        if (it != spec.pos.end()) col_at[j] = static_cast<std::ptrdiff_t>(it->second);
    }
    // settled: every stamp on the grid and none repeated, so each row has a
    // grid row of its own
    std::vector<std::size_t> at(t.rows());
    for (std::size_t i = 0; i < t.rows(); ++i)
        at[i] = static_cast<std::size_t>((t.ts[i] - grid.first_ts) / grid.step);
    for (std::size_t k = 0; k < n; ++k) std::fill(dest[k], dest[k] + grid.rows, kNaN);
    out.supplied.assign(n, 0);
    for (std::size_t j = 0; j < t.cols(); ++j) {
        if (col_at[j] < 0) continue;  // a label this block does not expect
        const std::size_t k = static_cast<std::size_t>(col_at[j]);
        out.supplied[k] = 1;
        const double* src = t.col(j);
        for (std::size_t i = 0; i < t.rows(); ++i) dest[k][at[i]] = src[i];
    }
    out.full = t.rows() == grid.rows;  // unique and on the grid: all of it
    out.present.clear();
    if (!out.full) {
        out.present.assign(grid.rows, 0);
        for (std::size_t i : at) out.present[i] = 1;
    }
}

// The first table of a day, laid on the grid (place_table); a complete day is
// parsed straight into dest. `lost` tells a file known to have lost bars;
// `general` one read by the general parse: its table stays in s.table.
bool place_file(const std::string& path, const std::string& index_name, const BlockSpec& spec, const DayGrid& grid,
                double* const* dest, BlockScratch& s, BlockRead& out, std::vector<FileError>& notes, FileError& err,
                bool& lost, bool& general) {
    const std::size_t n = spec.labels.size();
    lost = general = false;
    TextCut cut;
    if (!read_file_text(path, s.raw, s.text, err, cut)) return false;
    const std::string_view text = s.text.view();
    if (!cut.frame && cut.breaks.empty() && parse_complete(text, index_name, spec, grid, dest, s.ts, s.order)) {
        out.full = true;
        out.present.clear();
        out.supplied.assign(n, 1);
        std::vector<MaskedColumn> masked;
        for (std::size_t k : s.order)
            if (const std::size_t bad = mask_impossible(dest[k], grid.rows, spec.rule[k]))
                masked.push_back({spec.labels[k], spec.rule[k], bad});
        if (!masked.empty()) notes.push_back(impossible_cells_note(path, masked));
        return true;
    }
    // Anything else takes the general parse (which words any error and drops
    // any row exactly as the literal reading does) and is then laid on the
    // grid by stamp.
    DayTable& t = s.table;
    if (!settle_file_table(text, cut, path, index_name, grid, spec.rules ? *spec.rules : kNoRules, t, notes, err))
        return false;
    lost = t.lost_bars();
    general = true;
    place_table(t, spec, grid, dest, out);
    return true;
}

// Combined sources: a later file's table (s.other, settled) fills the day's
// missing cells by stamp. A base known to have lost bars (`lost`: per grid
// row, a bar it lost) first gains the file's rows at those bars, their cells
// missing until filled.
bool fill_block(const BlockSpec& spec, const DayGrid& grid, double* const* dest, BlockScratch& s, BlockRead& out,
                const std::vector<char>* lost, FileError& err) {
    if (lost && !out.full) {
        bool all = true;
        for (std::int64_t v : s.other.ts) {
            const std::size_t q = static_cast<std::size_t>((v - grid.first_ts) / grid.step);
            if ((*lost)[q]) out.present[q] = 1;
        }
        for (char c : out.present) all = all && c;
        if (all) {
            out.full = true;
            out.present.clear();
        }
    }
    std::vector<std::int64_t> base_ts;
    std::vector<std::size_t> row_off;
    for (std::size_t q = 0; q < grid.rows; ++q) {
        if (!out.full && !out.present[q]) continue;
        base_ts.push_back(grid.first_ts + static_cast<std::int64_t>(q) * grid.step);
        row_off.push_back(q);
    }
    std::vector<std::string_view> labels;
    std::vector<double*> cols;
    for (std::size_t k = 0; k < spec.labels.size(); ++k)
        if (out.supplied[k]) {
            labels.emplace_back(spec.labels[k]);
            cols.push_back(dest[k]);
        }
    return fill_by_stamp(base_ts.data(), base_ts.size(), row_off, labels, cols, s.other, err);
}

}  // namespace

void read_block(const std::vector<std::string>& paths, bool combined, const std::string& index_name,
                const BlockSpec& spec, const DayGrid& grid, double* const* dest, BlockScratch& scratch,
                BlockRead& out) {
    using Role = SourceDecision::Role;
    out = BlockRead();
    const std::size_t n = spec.labels.size();
    const CellRules& rules = spec.rules ? *spec.rules : kNoRules;
    SourceDecision decide(combined, grid);
    std::vector<FileError> notes;
    bool base = false, base_lost = false;  // combined mode: the base is read; it lost bars
    for (std::size_t i = 0; i < paths.size() && !decide.settled(); ++i) {
        FileError err;
        notes.clear();
        if (!base) {  // fallback mode's every file, combined mode's first readable one: laid on the grid
            bool placed, lost = false, general = false;
            try {
                placed = place_file(paths[i], index_name, spec, grid, dest, scratch, out, notes, err, lost, general);
            } catch (const std::bad_alloc&) {
                err = kOutOfMemory;
                placed = false;
            }
            if (!placed) {
                decide.failed(i, naming_file(std::move(err), paths[i]));
                continue;
            }
            const DayTable& t = scratch.table;  // read by the general parse
            const Role role = decide.read(i, notes, general ? t.loss_notes : 0, lost, general ? &t.ts : nullptr,
                                          general ? t.rows() : grid.rows);
            if (role == Role::Held) std::swap(scratch.held, scratch.table);  // its reading wrote dest
            if (role != Role::Base) continue;
            base = true;
            base_lost = lost && !out.full;
            if (base_lost) {  // the grid rows of the bars the base lost
                scratch.lost.assign(grid.rows, 0);
                for (std::size_t q = 0; q < grid.rows; ++q)
                    scratch.lost[q] = !out.present[q] &&
                                      fills_lost_bar(t, grid.first_ts + static_cast<std::int64_t>(q) * grid.step);
            }
            continue;
        }
        bool ok;
        try {
            TextCut cut;
            ok = read_file_text(paths[i], scratch.raw, scratch.text, err, cut) &&
                 settle_file_table(scratch.text.view(), cut, paths[i], index_name, grid, rules, scratch.other, notes,
                                   err);
            if (!ok) {
                notes.clear();  // a file that cannot be settled is its failure alone
            } else {
                decide.read(i, notes, scratch.other.loss_notes, scratch.other.lost_bars(), &scratch.other.ts,
                            scratch.other.rows());
                ok = fill_block(spec, grid, dest, scratch, out, base_lost ? &scratch.lost : nullptr, err);
            }
        } catch (const std::bad_alloc&) {
            err = kOutOfMemory;
            notes.clear();
            ok = false;
        }
        if (!ok) decide.failed(i, naming_file(std::move(err), paths[i]));
    }
    if (decide.held_is_day()) place_table(scratch.held, spec, grid, dest, out);  // no source has a whole file
    SourceDecision::Outcome o = decide.finish(paths.size());
    out.has_table = o.has_table;
    out.used_source = o.used_source;
    out.unopened = o.unopened;
    out.issues = std::move(o.issues);
    if (!out.has_table) {  // the empty day table
        for (std::size_t k = 0; k < n; ++k) std::fill(dest[k], dest[k] + grid.rows, kNaN);
        out.full = true;
        out.supplied.assign(n, 1);
    }
    if (!out.full) out.elsewhere = decide.elsewhere(out.present);  // the bars a file read holds that the day lacks
    // a large text from a damaged file is not kept for the next block
    if (scratch.text.capacity() > (std::size_t{64} << 20)) scratch.text.release();
    if (scratch.raw.capacity() > (std::size_t{64} << 20)) scratch.raw.release();
}

}  // namespace pv::data
