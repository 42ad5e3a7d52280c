// The native reading of a whole date, step by step: the dates' grid, each
// feed's columns and files, every block read on the thread pool straight into
// the merged tables, the grid rows each feed's pairs have, the data issue
// entries, and the feed's keys (rescaled inputs, derived keys) as tables.
#include "data/whole_date.hpp"

#include "data/grid.hpp"
#include "data/raw.hpp"
#include "data/native/kept_days.hpp"

#include "native/calendar.hpp"
#include "native/parallel.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace pv::data_glue {

namespace {

// The rows of the tables: each date's rows run one dump interval after its
// midnight through the next midnight.
struct DateGrid {
    std::int64_t step_ns = 0;
    std::size_t rpd = 0;                  // rows per date
    std::size_t rows = 0;                 // rows of all dates
    std::vector<std::int64_t> day_start;  // per date: its first row's stamp
};

// One feed's raw columns, the labels each pair's files carry, and the merged
// table of each raw column.
struct FeedPlan {
    MarketLists lists;
    std::string label_head;                            // "<exchange>_<market>_"
    std::string suffix;                                // the market's interval suffix
    std::vector<std::string> raw_names;                // raw column names
    std::unordered_map<std::string, std::size_t> pos;  // raw column name -> position
    std::vector<TableBuffer> merged;                   // one per raw column
    pv::data::CellRules rules;                         // what the market's cells can hold
    std::vector<pv::data::BlockSpec> specs;            // per pair: labels in raw column order
    std::size_t first_task = 0;                        // its blocks: pair by pair, date by date
};

// One (feed symbol, date) block and the file of each source.
struct Task {
    std::size_t feed, col, date;  // col: position of the pair within the feed
    std::vector<std::string> paths;
};

// Which grid rows some pair of a feed has (a key's table holds the union of
// its series' stamps).
struct RowsOf {
    bool full = true;
    std::vector<char> keep;                // per row of the feed's tables, when !full
    std::vector<std::vector<char>> absent; // per pair: rows its own series lacks (empty: none)
};

// What the steps of one date's reading share.
struct DateRead {
    const std::vector<Feed>& feeds;
    const std::vector<Pair>& pairs;
    const py::list& sources;
    const py::list& dates;
    bool combined;
    py::handle data_dir;
    RawSettings rs;
    DateGrid grid;
    std::vector<FeedPlan> plans;             // per feed
    std::vector<Task> tasks;
    std::vector<pv::data::BlockRead> reads;  // per task
    std::vector<RowsOf> feed_rows;           // per feed
    py::array_t<std::int64_t> stamps;        // per row of the tables
    py::object full_index;                   // the time index of a table of every row
};

// The dates' rows on the dump interval; false (the literal reading) for an
// interval that does not divide the day, no date, or a source that is no text.
bool plan_grid(DateRead& R) {
    const std::int64_t step_s = [&] {
        py::object i = R.rs.interval;
        if (!PyLong_Check(i.ptr())) return std::int64_t(0);
        return i.cast<std::int64_t>();
    }();
    if (step_s <= 0 || 86400 % step_s != 0) return false;
    const std::size_t nd = py::len(R.dates);
    if (nd == 0) return false;
    for (py::handle src : R.sources)
        if (!PyUnicode_Check(src.ptr())) return false;
    DateGrid& g = R.grid;
    g.rpd = static_cast<std::size_t>(86400 / step_s);
    g.rows = g.rpd * nd;
    g.step_ns = step_s * 1000000000LL;
    g.day_start.resize(nd);
    for (std::size_t d = 0; d < nd; ++d)
        g.day_start[d] = pv::day_window(run_day(R.dates[d]).midnight(), g.step_ns).start;
    return true;
}

// A name that would blur the labels a file carries ("<ex>_<mk>_<sym>.<column>").
bool blurs_labels(const std::string& s) { return s.find('_') != std::string::npos || s.find('.') != std::string::npos; }

// The feed's raw columns; false where a name would blur the labels, a raw
// column repeats, or a key comes from a name that is no raw column of the market.
bool plan_columns(DateRead& R, std::size_t f) {
    const Feed& fd = R.feeds[f];
    FeedPlan& P = R.plans[f];
    P.lists = market_lists(fd.market, fd.is_trade);
    if (!PyUnicode_Check(fd.exchange.ptr()) || !PyUnicode_Check(fd.market.ptr())) return false;
    const std::string ex = std_text(fd.exchange, "exchange"), mk = std_text(fd.market, "market");
    if (blurs_labels(ex) || blurs_labels(mk) || !PyUnicode_Check(P.lists.suffix.ptr())) return false;
    P.suffix = std_text(P.lists.suffix, "suffix");
    P.label_head = ex + "_" + mk + "_";
    P.rules = cell_rules(fd.market);
    for (py::handle r : P.lists.raw_columns) {
        if (!PyUnicode_Check(r.ptr())) return false;
        std::string name = std_text(r, "raw column");
        if (!P.pos.emplace(name, P.raw_names.size()).second) return false;
        P.raw_names.push_back(name);
    }
    auto has = [&](py::handle bare) {
        return PyUnicode_Check(bare.ptr()) && P.pos.count(std_text(bare, "name") + P.suffix);
    };
    if (!has(P.lists.price)) return false;
    for (auto* lst : {&P.lists.multiplied, &P.lists.divided})
        for (py::handle n : *lst)
            if (!has(n)) return false;
    for (const DerivedRule& r : derived_rules(P.lists, concat(fd.exchange, "_", fd.market)))
        if (!has(r.source)) return false;
    return true;
}

// Each pair's labels and its blocks' files, date by date; false for a feed
// symbol that is no text or would blur the labels.
bool plan_pairs(DateRead& R, std::size_t f, py::handle data_dir) {
    const Feed& fd = R.feeds[f];
    FeedPlan& P = R.plans[f];
    const std::size_t ns = py::len(R.sources), nd = R.grid.day_start.size();
    P.first_task = R.tasks.size();
    for (std::size_t j = 0; j < fd.pairs.size(); ++j) {
        const Pair& p = R.pairs[fd.pairs[j]];
        if (!PyUnicode_Check(p.symbol.ptr())) return false;
        const std::string sym = std_text(p.symbol, "symbol");
        if (blurs_labels(sym)) return false;
        pv::data::BlockSpec spec;
        for (auto& r : P.raw_names) spec.labels.push_back(P.label_head + sym + "." + r);
        spec.rules = &P.rules;  // the plans do not move once made
        P.specs.push_back(std::move(spec));
        for (std::size_t d = 0; d < nd; ++d) {
            Task t{f, j, d, {}};
            for (std::size_t i = 0; i < ns; ++i)
                t.paths.push_back(fs_text(bar_file_path(data_dir, R.sources[i], fd.exchange, fd.market, p.symbol,
                                                         R.dates[d], R.rs.interval_text),
                                           "a raw bar file path"));
            R.tasks.push_back(std::move(t));
        }
    }
    for (auto& spec : P.specs) spec.index();  // views into labels that no longer move
    for (std::size_t r = 0; r < P.raw_names.size(); ++r)
        P.merged.emplace_back(R.grid.rows, fd.pairs.size());
    return true;
}

// Each block's key for the blocks kept from one date to the next (none while
// this process keeps none).
std::vector<pv::data::DayBlocks::Block> kept_blocks(const DateRead& R) {
    std::vector<pv::data::DayBlocks::Block> blocks;
    if (!pv::data::keeps_day_blocks()) return blocks;
    const DateGrid& g = R.grid;
    blocks.resize(R.tasks.size());
    for (std::size_t k = 0; k < R.tasks.size(); ++k) {
        const Task& t = R.tasks[k];
        const auto& spec = R.plans[t.feed].specs[t.col];
        pv::data::DayBlocks::Block& b = blocks[k];
        b.day = g.day_start[t.date];
        b.values = spec.labels.size() * g.rpd;
        if (pv::data::file_identities(t.paths, b.files))
            b.key = pv::data::block_key(t.paths, R.combined, R.rs.index_text, spec,
                                        pv::data::DayGrid{g.rpd, b.day, g.step_ns});
    }
    return blocks;
}

// Every block read on the thread pool with the GIL released, straight into
// its rows of the merged tables; a raw column that no day of a pair has stays
// missing.
void read_blocks(DateRead& R) {
    // raw pointers for the threads (the arrays stay alive in the plans)
    std::vector<std::vector<double*>> base(R.feeds.size());
    for (std::size_t f = 0; f < R.feeds.size(); ++f)
        for (auto& a : R.plans[f].merged) base[f].push_back(a.data());

    R.reads.resize(R.tasks.size());
    const std::vector<Task>& tasks = R.tasks;
    const std::vector<FeedPlan>& plans = R.plans;
    const DateGrid& g = R.grid;
    const std::size_t rows = g.rows, rpd = g.rpd;
    py::gil_scoped_release release;
    auto dest_of = [&](const Task& t) {
        std::vector<double*> dest(plans[t.feed].specs[t.col].labels.size());
        for (std::size_t r = 0; r < dest.size(); ++r) dest[r] = base[t.feed][r] + t.col * rows + t.date * rpd;
        return dest;
    };
    auto grid_of = [&](const Task& t) { return pv::data::DayGrid{rpd, g.day_start[t.date], g.step_ns}; };
    // blocks an earlier date of the run read from the same files are taken as they were read
    pv::data::DayBlocks kept(kept_blocks(R));
    std::vector<std::size_t> to_read;
    if (kept.any()) {
        std::vector<char> taken(tasks.size(), 0);
        pv::parallel_for(tasks.size(), 0, [&](std::size_t k, unsigned) {
            const std::vector<double*> dest = dest_of(tasks[k]);
            taken[k] = kept.fill(k, dest.data(), rpd, R.reads[k]);
        });
        for (std::size_t k = 0; k < tasks.size(); ++k)
            if (!taken[k]) to_read.push_back(k);
        kept.first_day_done();
    } else {
        for (std::size_t k = 0; k < tasks.size(); ++k) to_read.push_back(k);
    }
    const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(pv::default_threads(), to_read.size()));
    std::vector<pv::data::BlockScratch> scratch(std::max(1u, threads));
    pv::parallel_for(to_read.size(), threads, [&](std::size_t i, unsigned w) {
        const std::size_t k = to_read[i];
        const Task& t = tasks[k];
        const std::vector<double*> dest = dest_of(t);
        pv::data::read_block(t.paths, R.combined, R.rs.index_text, plans[t.feed].specs[t.col], grid_of(t),
                             dest.data(), scratch[w], R.reads[k]);
        kept.keep(k, t.paths, dest.data(), rpd, R.reads[k]);
    });
    kept.commit();
}

RowsOf rows_of_feed(const DateRead& R, std::size_t f) {
    const std::size_t n = R.feeds[f].pairs.size(), nd = R.grid.day_start.size();
    const std::size_t rows = R.grid.rows, rpd = R.grid.rpd;
    RowsOf out;
    out.absent.assign(n, {});
    std::size_t k = R.plans[f].first_task;
    for (std::size_t j = 0; j < n; ++j) {
        for (std::size_t d = 0; d < nd; ++d, ++k) {
            const auto& r = R.reads[k];
            if (r.full) continue;
            if (out.absent[j].empty()) out.absent[j].assign(rows, 0);
            for (std::size_t q = 0; q < rpd; ++q) out.absent[j][d * rpd + q] = !r.present[q];
        }
    }
    for (std::size_t j = 0; j < n && out.full; ++j) out.full = out.absent[j].empty();
    if (!out.full) {
        out.keep.assign(rows, 0);
        for (std::size_t j = 0; j < n; ++j)
            for (std::size_t q = 0; q < rows; ++q) out.keep[q] |= out.absent[j].empty() || !out.absent[j][q];
        if (std::all_of(out.keep.begin(), out.keep.end(), [](char c) { return c != 0; })) out.keep.clear();
    }
    return out;
}

// The data issue entries, per read pair and date, in the literal order.
std::vector<std::vector<py::list>> issue_entries(const DateRead& R) {
    std::vector<std::vector<py::list>> entries;
    std::size_t k = 0;
    for (std::size_t f = 0; f < R.feeds.size(); ++f)
        for (std::size_t j = 0; j < R.feeds[f].pairs.size(); ++j) {
            const FeedFolders folders{R.data_dir, R.feeds[f].exchange, R.feeds[f].market, R.rs.interval_text};
            std::vector<py::list> per_date;
            for (std::size_t d = 0; d < R.grid.day_start.size(); ++d, ++k) {
                const auto& r = R.reads[k];
                per_date.push_back(day_entries(r.issues, r.has_table, r.used_source, R.combined, R.sources,
                                               folders, R.dates[d]));
            }
            entries.push_back(std::move(per_date));
        }
    return entries;
}

// The files read that lack raw columns of their market, named as the literal
// reading names them: pair by pair, date by date.
void warn_missing_columns(const DateRead& R) {
    for (std::size_t k = 0; k < R.reads.size(); ++k) {
        const auto& r = R.reads[k];
        if (!r.has_table || r.supplied.empty()) continue;
        const Task& t = R.tasks[k];
        const auto& labels = R.plans[t.feed].specs[t.col].labels;
        std::vector<std::string> missing;
        for (std::size_t c = 0; c < labels.size() && c < r.supplied.size(); ++c)
            if (!r.supplied[c]) missing.push_back(labels[c]);
        pv::data_glue::warn_missing_columns(t.paths[r.used_source], missing);
    }
}

// The bars that no table of a feed has, market by market and day by day, with
// those a file read holds that the source mode did not take, and the days whose
// later sources were never opened.
void warn_rows_no_file_has(const DateRead& R) {
    const std::size_t rpd = R.grid.rpd, nd = R.grid.day_start.size();
    for (std::size_t f = 0; f < R.feeds.size(); ++f) {
        if (R.feeds[f].pairs.empty() || R.feed_rows[f].full || R.feed_rows[f].keep.empty()) continue;
        std::vector<char> absent(R.grid.rows), elsewhere, unopened(nd, 0);
        for (std::size_t q = 0; q < R.grid.rows; ++q) absent[q] = !R.feed_rows[f].keep[q];
        std::size_t k = R.plans[f].first_task;
        for (std::size_t j = 0; j < R.feeds[f].pairs.size(); ++j)
            for (std::size_t d = 0; d < nd; ++d, ++k) {
                unopened[d] |= R.reads[k].unopened;
                const std::vector<char>& e = R.reads[k].elsewhere;
                if (e.size() != rpd) continue;
                if (elsewhere.empty()) elsewhere.assign(R.grid.rows, 0);
                for (std::size_t q = 0; q < rpd; ++q) elsewhere[d * rpd + q] |= e[q];
            }
        warn_missing_bars(concat(R.feeds[f].exchange, "_", R.feeds[f].market), R.dates, R.grid.rpd, R.stamps.data(),
                          absent, elsewhere, unopened);
    }
}

// One time index for every table of full rows.
void index_every_row(DateRead& R) {
    const DateGrid& g = R.grid;
    R.stamps = py::array_t<std::int64_t>(static_cast<py::ssize_t>(g.rows));
    std::int64_t* t = R.stamps.mutable_data();
    for (std::size_t d = 0; d < g.day_start.size(); ++d)
        for (std::size_t q = 0; q < g.rpd; ++q)
            t[d * g.rpd + q] = g.day_start[d] + static_cast<std::int64_t>(q) * g.step_ns;
    R.full_index = mod("pandas").attr("Index")(R.stamps, py::arg("name") = R.rs.index_name);
}

// A key derived from a merged input table: a table computed from it, or (a
// copy) another table of the merged table's own buffer, which shares its pages
// until one of the two is written.
struct DerivedTable {
    py::object key;
    std::size_t source;  // the merged table's raw column
    const double* src;
    std::unique_ptr<TableBuffer> own;  // none for a copy
    double* dst;
    Derive op;
};

// One feed's keys as the literal reading names and scales them.
struct FeedKeys {
    py::object columns;                            // the pairs' trade symbols
    py::object em;                                 // "<exchange>_<market>"
    std::vector<double> mult;                      // per pair
    std::vector<std::pair<double*, Op>> scaling;   // merged tables rescaled in place, in list order
    std::vector<DerivedTable> derived;
};

std::size_t merged_column(const FeedPlan& P, py::handle bare) { return P.pos.at(std_text(bare, "name") + P.suffix); }

TableBuffer& merged_table(FeedPlan& P, py::handle bare) { return P.merged[merged_column(P, bare)]; }

FeedKeys plan_keys(DateRead& R, std::size_t f) {
    const Feed& fd = R.feeds[f];
    FeedPlan& P = R.plans[f];
    const std::size_t n = fd.pairs.size();
    FeedKeys K;
    py::list names;
    K.mult.resize(n);
    for (std::size_t j = 0; j < n; ++j) {
        const Pair& p = R.pairs[fd.pairs[j]];
        names.append(p.trade_symbol);
        K.mult[j] = py::float_(p.multiplier).cast<double>();
    }
    K.columns = symbol_columns(names);
    K.em = concat(fd.exchange, "_", fd.market);
    for (py::handle name : P.lists.multiplied) K.scaling.emplace_back(merged_table(P, name).data(), Op::Mul);
    for (py::handle name : P.lists.divided) K.scaling.emplace_back(merged_table(P, name).data(), Op::Div);
    for (DerivedRule& r : derived_rules(P.lists, K.em)) {
        const std::size_t source = merged_column(P, r.source);
        std::unique_ptr<TableBuffer> own;
        if (r.op != Derive::Copy) own = std::make_unique<TableBuffer>(R.grid.rows, n);
        double* dst = own ? own->data() : nullptr;
        K.derived.push_back({std::move(r.key), source, P.merged[source].data(), std::move(own), dst, r.op});
    }
    return K;
}

// Every column rescaled before any key is derived from it, both on the
// thread pool with the GIL released; a copy takes no work here (its table is
// another of the merged table's, taken once the values are final).
void rescale_and_derive(const FeedKeys& K, const RowsOf& Rw, std::size_t rows, std::size_t n, const std::int64_t* tt) {
    py::gil_scoped_release release;
    pv::parallel_for(n, 0, [&](std::size_t j, unsigned) {
        for (auto& [a, op] : K.scaling) {
            double* col = a + j * rows;
            if (op == Op::Mul) pv::data::scale_mul(col, col, rows, K.mult[j]);
            else pv::data::scale_div(col, col, rows, K.mult[j]);
        }
    });
    pv::parallel_for(K.derived.size() * n, 0, [&](std::size_t k, unsigned) {
        const DerivedTable& d = K.derived[k / n];
        if (d.op == Derive::Copy) return;
        const std::size_t j = k % n;
        const double* in = d.src + j * rows;
        double* dst = d.dst + j * rows;
        switch (d.op) {
            case Derive::Copy: break;
            case Derive::Fill: pv::data::forward_fill(in, dst, rows); break;
            case Derive::Sum: pv::data::running_sum(in, dst, rows); break;
            case Derive::FundingFilled: pv::data::funding_hours(in, tt, dst, rows, true); break;
            case Derive::Funding: pv::data::funding_hours(in, tt, dst, rows, false); break;
        }
        // a fill runs over the pair's own rows: rows its series lacks stay missing
        const bool fills = d.op == Derive::Fill || d.op == Derive::FundingFilled;
        if (fills && !Rw.absent[j].empty())
            for (std::size_t q = 0; q < rows; ++q)
                if (Rw.absent[j][q]) dst[q] = kNaN;
    });
}

// One key of a feed and the buffer of its values (a copy's is its merged table's).
struct KeyTable {
    py::object key;
    TableBuffer* values;
};

// Rows no pair of the feed has are not rows of its tables: each buffer is
// gathered down to the kept rows once, its full buffer let go as soon as it is,
// and its keys' tables taken from the gathered one (so a copy still shares
// its merged table's pages).
void put_kept_rows(const DateRead& R, const std::vector<KeyTable>& keys, const std::vector<char>& keep,
                   std::size_t n, py::handle columns, py::dict& features_map) {
    const std::size_t rows = R.grid.rows;
    const std::int64_t* t = R.stamps.data();
    std::vector<std::size_t> kept;
    for (std::size_t q = 0; q < rows; ++q)
        if (keep[q]) kept.push_back(q);
    const std::size_t m = kept.size();
    py::array_t<std::int64_t> kts(static_cast<py::ssize_t>(m));
    for (std::size_t q = 0; q < m; ++q) kts.mutable_data()[q] = t[kept[q]];
    py::object index = mod("pandas").attr("Index")(kts, py::arg("name") = R.rs.index_name);
    std::unordered_map<TableBuffer*, std::unique_ptr<TableBuffer>> gathered;
    for (const KeyTable& k : keys) {
        std::unique_ptr<TableBuffer>& out = gathered[k.values];
        if (!out) {
            out = std::make_unique<TableBuffer>(m, n);
            const double* in = k.values->data();
            double* o = out->data();
            for (std::size_t j = 0; j < n; ++j)
                for (std::size_t q = 0; q < m; ++q) o[j * m + q] = in[j * rows + kept[q]];
            k.values->finish();  // the full buffer goes now
        }
        features_map[k.key] = frame(out->table(), index, columns);
    }
}

// The feed's raw input keys and derived keys into the features map.
void add_feed_tables(DateRead& R, std::size_t f, py::dict& features_map, WindowRows rows) {
    FeedPlan& P = R.plans[f];
    const RowsOf& Rw = R.feed_rows[f];
    const std::size_t n = R.feeds[f].pairs.size();
    FeedKeys K = plan_keys(R, f);
    rescale_and_derive(K, Rw, R.grid.rows, n, R.stamps.data());
    std::vector<KeyTable> keys;
    for (std::size_t r = 0; r < P.raw_names.size(); ++r)
        keys.push_back({concat(K.em, ".", py::str(P.raw_names[r])), &P.merged[r]});
    for (auto& d : K.derived) keys.push_back({d.key, d.own ? d.own.get() : &P.merged[d.source]});
    // a date's pipeline takes every row: rows no pair has stay, missing on every key
    if (Rw.full || Rw.keep.empty() || rows == WindowRows::every_row) {
        for (const KeyTable& k : keys) features_map[k.key] = frame(k.values->table(), R.full_index, K.columns);
    } else {
        put_kept_rows(R, keys, Rw.keep, n, K.columns, features_map);
    }
    // the memory written through goes; the tables keep their own
    P.merged.clear();
    K.derived.clear();
}

}  // namespace

FastRead assemble_fast(const std::vector<Feed>& feeds, const std::vector<Pair>& pairs, py::handle data_dir,
                       const py::list& sources, bool combined, const py::list& dates, WindowRows rows) {
    FastRead result{py::none(), {}};
    DateRead R{feeds, pairs, sources, dates, combined, data_dir, raw_settings()};
    if (!plan_grid(R)) return result;
    R.plans.resize(feeds.size());
    for (std::size_t f = 0; f < feeds.size(); ++f) {
        if (feeds[f].pairs.empty()) continue;
        if (!plan_columns(R, f) || !plan_pairs(R, f, data_dir)) return result;
    }
    try {
        read_blocks(R);
    } catch (const pv::data::ResourceLimit& e) {
        raise_resource_limit(e);
    }
    warn_thread_refusal();
    R.feed_rows.resize(feeds.size());
    for (std::size_t f = 0; f < feeds.size(); ++f)
        if (!feeds[f].pairs.empty()) R.feed_rows[f] = rows_of_feed(R, f);
    result.entries = issue_entries(R);
    warn_missing_columns(R);
    index_every_row(R);
    warn_rows_no_file_has(R);
    py::dict features_map;
    for (std::size_t f = 0; f < feeds.size(); ++f)
        if (!feeds[f].pairs.empty()) add_feed_tables(R, f, features_map, rows);
    result.features_map = features_map;
    return result;
}

}  // namespace pv::data_glue
