// The date's features map: every (feed, trade symbol) pair resolved, then
// either the native reading of the whole date (every file straight into its
// block of the merged tables, the derived keys computed from those) when the
// raw file functions are the system's own and the files allow, or the public
// functions run one pair at a time through the submodule, so a caller may
// replace any of them, and their series joined per key. Both give the same
// tables and the same data issue entries.
#include "data/params.hpp"
#include "data/raw.hpp"

#include "native/calendar.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>

namespace pv::data_glue {

namespace {

// Lays the series of one key side by side. Shared stamps: that index. Otherwise
// the union of stamps in ascending time order, NaN where a series has no row.
py::object join_series(const std::vector<py::object>& series, const py::list& names) {
    const std::size_t n = series.size();
    py::object first_index = series[0].attr("index");
    bool shared = true;
    for (std::size_t j = 1; j < n && shared; ++j) {
        py::object idx = series[j].attr("index");
        shared = idx.is(first_index) || truth(idx.attr("equals")(first_index));
    }
    std::vector<py::array_t<double>> vals;
    vals.reserve(n);
    for (auto& s : series) vals.push_back(series_values(s, "features map series"));
    if (shared) {
        const std::size_t rows = static_cast<std::size_t>(py::len(first_index));
        auto out = new_table_buffer(rows, n);
        double* o = out.mutable_data();
        for (std::size_t j = 0; j < n; ++j) {
            if (static_cast<std::size_t>(vals[j].size()) != rows)
                throw py::value_error("a series does not match the length of its index");
            std::memcpy(o + j * rows, vals[j].data(), rows * sizeof(double));
        }
        return frame(out, first_index, symbol_columns(names));
    }
    std::vector<py::array_t<std::int64_t>> stamps;
    std::vector<std::int64_t> all;
    for (std::size_t j = 0; j < n; ++j) {
        stamps.push_back(stamps_of(series[j].attr("index"), "a features map series"));
        const auto& st = stamps.back();
        if (st.size() != vals[j].size()) throw py::value_error("a series does not match the length of its index");
        all.insert(all.end(), st.data(), st.data() + st.size());
    }
    std::sort(all.begin(), all.end());
    all.erase(std::unique(all.begin(), all.end()), all.end());
    const std::size_t rows = all.size();
    auto out = new_table_buffer(rows, n);
    double* o = out.mutable_data();
    std::fill(o, o + rows * n, kNaN);
    for (std::size_t j = 0; j < n; ++j) {
        const std::int64_t* st = stamps[j].data();
        const double* v = vals[j].data();
        std::vector<char> seen(rows, 0);
        for (py::ssize_t i = 0; i < stamps[j].size(); ++i) {
            const std::size_t pos = static_cast<std::size_t>(std::lower_bound(all.begin(), all.end(), st[i]) - all.begin());
            if (seen[pos])
                throw py::value_error("cannot join the series of one key: a series repeats a time stamp "
                                      "while the series differ in stamps");
            seen[pos] = 1;
            o[j * rows + pos] = v[i];
        }
    }
    py::array_t<std::int64_t> union_arr(static_cast<py::ssize_t>(rows));
    std::copy(all.begin(), all.end(), union_arr.mutable_data());
    py::object index = mod("pandas").attr("Index")(union_arr, py::arg("name") = first_index.attr("name"));
    return frame(out, index, symbol_columns(names));
}

// ---- the date's features map ---------------------------------------------------------

struct Pair {
    std::size_t feed;
    py::object trade_symbol;
    py::object symbol;       // feed symbol (None or "" when the feed skips it)
    py::object multiplier;
    py::object issues;       // entries get_symbol recorded for this pair
};

struct Feed {
    py::object exchange, market, is_trade;
    std::vector<std::size_t> pairs;  // pairs read on this feed, trade symbols ascending
};

// The native reading of a date: every (feed symbol, date) block of every file
// is read straight into its block of the merged input key tables, a block whose
// files are missing or unusable takes its next source or stays NaN on its own,
// and the derived keys come from those tables. It gives exactly what the public
// functions give one pair at a time, entries included; where only they can say
// (stamps off the day's grid or out of order, unusual settings) it returns
// None before recording anything.
struct FastRead {
    py::object features_map;                         // None: take the literal reading
    std::vector<std::vector<py::list>> entries;      // per pair (read ones), per date
};

FastRead assemble_fast(const std::vector<Feed>& feeds, const std::vector<Pair>& pairs, py::handle data_dir,
                       const py::list& sources, bool combined, const py::list& dates) {
    FastRead result{py::none(), {}};
    const RawSettings rs = raw_settings();
    const std::int64_t step_s = [&] {
        py::object i = rs.interval;
        if (!PyLong_Check(i.ptr())) return std::int64_t(0);
        return i.cast<std::int64_t>();
    }();
    if (step_s <= 0 || 86400 % step_s != 0) return result;
    const std::size_t ns = py::len(sources), nd = py::len(dates);
    if (nd == 0) return result;
    for (py::handle src : sources)
        if (!PyUnicode_Check(src.ptr())) return result;
    const std::size_t rpd = static_cast<std::size_t>(86400 / step_s);
    const std::size_t rows = rpd * nd;
    const std::int64_t step_ns = step_s * 1000000000LL;
    std::vector<std::int64_t> day_start(nd);
    // each date's rows: one dump interval after its midnight through the next midnight
    for (std::size_t d = 0; d < nd; ++d)
        day_start[d] = pv::day_window(run_day(dates[d]).midnight(), step_ns).start;

    struct FeedPlan {
        MarketLists lists;
        std::vector<std::string> raw_names;                // raw column names
        std::unordered_map<std::string, std::size_t> pos;  // raw column name -> position
        std::vector<py::array_t<double, py::array::f_style>> merged;  // one per raw column
        std::vector<pv::data::BlockSpec> specs;            // per pair: labels in raw column order
    };
    std::vector<FeedPlan> plans(feeds.size());
    auto bad_name = [](const std::string& s) { return s.find('_') != std::string::npos || s.find('.') != std::string::npos; };

    struct Task {
        std::size_t feed, col, date;  // col: position of the pair within the feed
        std::vector<std::string> paths;
    };
    std::vector<Task> tasks;
    for (std::size_t f = 0; f < feeds.size(); ++f) {
        const Feed& fd = feeds[f];
        if (fd.pairs.empty()) continue;
        FeedPlan& P = plans[f];
        P.lists = market_lists(fd.market, fd.is_trade);
        if (!PyUnicode_Check(fd.exchange.ptr()) || !PyUnicode_Check(fd.market.ptr())) return result;
        const std::string ex = std_text(fd.exchange, "exchange"), mk = std_text(fd.market, "market");
        if (bad_name(ex) || bad_name(mk) || !PyUnicode_Check(P.lists.suffix.ptr())) return result;
        const std::string suffix = std_text(P.lists.suffix, "suffix");
        for (py::handle r : P.lists.raw_columns) {
            if (!PyUnicode_Check(r.ptr())) return result;
            std::string name = std_text(r, "raw column");
            if (!P.pos.emplace(name, P.raw_names.size()).second) return result;
            P.raw_names.push_back(name);
        }
        // every name a key is derived from must be a raw column of the market
        auto has = [&](py::handle bare) {
            return PyUnicode_Check(bare.ptr()) && P.pos.count(std_text(bare, "name") + suffix);
        };
        if (!has(P.lists.price)) return result;
        for (auto* lst : {&P.lists.multiplied, &P.lists.divided})
            for (py::handle n : *lst)
                if (!has(n)) return result;
        for (const DerivedRule& r : derived_rules(P.lists, concat(fd.exchange, "_", fd.market)))
            if (!has(r.source)) return result;
        const std::string price_column = std_text(P.lists.price, "price source") + suffix;
        for (std::size_t j = 0; j < fd.pairs.size(); ++j) {
            const Pair& p = pairs[fd.pairs[j]];
            if (!PyUnicode_Check(p.symbol.ptr())) return result;
            const std::string sym = std_text(p.symbol, "symbol");
            if (bad_name(sym)) return result;
            pv::data::BlockSpec spec;
            for (auto& r : P.raw_names) spec.labels.push_back(ex + "_" + mk + "_" + sym + "." + r);
            spec.price_column = price_column;
            P.specs.push_back(std::move(spec));
            for (std::size_t d = 0; d < nd; ++d) {
                Task t{f, j, d, {}};
                for (std::size_t i = 0; i < ns; ++i)
                    t.paths.push_back(std_text(bar_file_path(data_dir, sources[i], fd.exchange, fd.market, p.symbol,
                                                             dates[d], rs.interval_text),
                                               "a raw bar file path"));
                tasks.push_back(std::move(t));
            }
        }
        for (auto& spec : P.specs) spec.index();  // views into labels that no longer move
        for (std::size_t r = 0; r < P.raw_names.size(); ++r) P.merged.push_back(new_table_buffer(rows, fd.pairs.size()));
    }

    // raw pointers for the threads (the arrays stay alive in `plans`)
    std::vector<std::vector<double*>> base(feeds.size());
    for (std::size_t f = 0; f < feeds.size(); ++f)
        for (auto& a : plans[f].merged) base[f].push_back(a.mutable_data());

    std::vector<pv::data::BlockRead> reads(tasks.size());
    {
        py::gil_scoped_release release;
        const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(pv::default_threads(), tasks.size()));
        std::vector<pv::data::BlockScratch> scratch(std::max(1u, threads));
        pv::parallel_for(tasks.size(), threads, [&](std::size_t k, unsigned w) {
            const Task& t = tasks[k];
            const FeedPlan& P = plans[t.feed];
            const auto& spec = P.specs[t.col];
            const std::size_t nc = spec.labels.size();
            std::vector<double*> dest(nc);
            for (std::size_t r = 0; r < nc; ++r) dest[r] = base[t.feed][r] + t.col * rows + t.date * rpd;
            const pv::data::DayGrid grid{rpd, day_start[t.date], step_ns};
            pv::data::read_block(t.paths, combined, rs.index_text, spec, grid, dest.data(), scratch[w], reads[k]);
        });
    }
    for (auto& r : reads)
        if (r.irregular) return result;

    // Per feed: which grid rows some pair has (a key's table holds the union of
    // its series' stamps). A raw column that no day of a pair has is missing.
    struct RowsOf {
        bool full = true;
        std::vector<char> keep;                // per row of the feed's tables, when !full
        std::vector<std::vector<char>> absent; // per pair: rows its own series lacks (empty: none)
    };
    std::vector<RowsOf> feed_rows(feeds.size());
    {
        std::size_t k = 0;
        for (std::size_t f = 0; f < feeds.size(); ++f) {
            const std::size_t n = feeds[f].pairs.size();
            if (n == 0) continue;
            RowsOf& R = feed_rows[f];
            R.absent.assign(n, {});
            for (std::size_t j = 0; j < n; ++j) {
                for (std::size_t d = 0; d < nd; ++d, ++k) {
                    const auto& r = reads[k];
                    if (r.full) continue;
                    if (R.absent[j].empty()) R.absent[j].assign(rows, 0);
                    for (std::size_t q = 0; q < rpd; ++q) R.absent[j][d * rpd + q] = !r.present[q];
                }
            }
            for (std::size_t j = 0; j < n && R.full; ++j) R.full = R.absent[j].empty();
            if (!R.full) {
                R.keep.assign(rows, 0);
                for (std::size_t j = 0; j < n; ++j)
                    for (std::size_t q = 0; q < rows; ++q) R.keep[q] |= R.absent[j].empty() || !R.absent[j][q];
                if (std::all_of(R.keep.begin(), R.keep.end(), [](char c) { return c != 0; })) R.keep.clear();
            }
        }
    }

    // The data issue entries, per read pair and date, in the literal order.
    {
        std::size_t k = 0;
        for (std::size_t f = 0; f < feeds.size(); ++f)
            for (std::size_t j = 0; j < feeds[f].pairs.size(); ++j) {
                std::vector<py::list> per_date;
                for (std::size_t d = 0; d < nd; ++d, ++k) {
                    const auto& r = reads[k];
                    per_date.push_back(day_entries(r.issues, r.has_table, r.used_source, combined, sources,
                                                   feeds[f].exchange, feeds[f].market, dates[d]));
                }
                result.entries.push_back(std::move(per_date));
            }
    }

    // one time index for every table of full rows
    py::array_t<std::int64_t> ts(static_cast<py::ssize_t>(rows));
    std::int64_t* t = ts.mutable_data();
    for (std::size_t d = 0; d < nd; ++d)
        for (std::size_t q = 0; q < rpd; ++q) t[d * rpd + q] = day_start[d] + static_cast<std::int64_t>(q) * step_ns;
    py::object full_index = mod("pandas").attr("Index")(ts, py::arg("name") = rs.index_name);

    py::dict features_map;
    for (std::size_t f = 0; f < feeds.size(); ++f) {
        const Feed& fd = feeds[f];
        if (fd.pairs.empty()) continue;
        FeedPlan& P = plans[f];
        const RowsOf& R = feed_rows[f];
        const std::size_t n = fd.pairs.size();
        const std::string suffix = std_text(P.lists.suffix, "suffix");
        py::list names;
        std::vector<double> mult(n);
        for (std::size_t j = 0; j < n; ++j) {
            const Pair& p = pairs[fd.pairs[j]];
            names.append(p.trade_symbol);
            mult[j] = py::float_(p.multiplier).cast<double>();
        }
        py::object columns = symbol_columns(names);
        py::object em = concat(fd.exchange, "_", fd.market);
        auto merged_of = [&](py::handle bare) -> py::array_t<double, py::array::f_style>& {
            return P.merged[P.pos.at(std_text(bare, "name") + suffix)];
        };
        // rescaling, in place in our own buffers, in list order per column
        std::vector<std::pair<double*, Op>> scaling;
        for (py::handle name : P.lists.multiplied) scaling.emplace_back(merged_of(name).mutable_data(), Op::Mul);
        for (py::handle name : P.lists.divided) scaling.emplace_back(merged_of(name).mutable_data(), Op::Div);
        struct Out {
            py::object key;
            const double* src;
            py::array_t<double, py::array::f_style> arr;
            double* dst;
            Derive op;
        };
        std::vector<Out> derived;
        for (DerivedRule& r : derived_rules(P.lists, em)) {
            auto arr = new_table_buffer(rows, n);
            double* dst = arr.mutable_data();
            derived.push_back({std::move(r.key), merged_of(r.source).data(), std::move(arr), dst, r.op});
        }
        {
            py::gil_scoped_release release;
            const std::int64_t* tt = t;
            // every column rescaled before any key is derived from it
            pv::parallel_for(n, 0, [&](std::size_t j, unsigned) {
                for (auto& [a, op] : scaling) {
                    double* col = a + j * rows;
                    if (op == Op::Mul) pv::data::scale_mul(col, col, rows, mult[j]);
                    else pv::data::scale_div(col, col, rows, mult[j]);
                }
            });
            pv::parallel_for(derived.size() * n, 0, [&](std::size_t k, unsigned) {
                const Out& d = derived[k / n];
                const std::size_t j = k % n;
                const double* in = d.src + j * rows;
                double* dst = d.dst + j * rows;
                switch (d.op) {
                    case Derive::Copy: std::memcpy(dst, in, rows * sizeof(double)); break;
                    case Derive::Fill: pv::data::forward_fill(in, dst, rows); break;
                    case Derive::Sum: pv::data::running_sum(in, dst, rows); break;
                    case Derive::FundingFilled: pv::data::funding_hours(in, tt, dst, rows, true); break;
                    case Derive::Funding: pv::data::funding_hours(in, tt, dst, rows, false); break;
                }
                // a fill runs over the pair's own rows: rows its series lacks stay missing
                const bool fills = d.op == Derive::Fill || d.op == Derive::FundingFilled;
                if (fills && !R.absent[j].empty())
                    for (std::size_t q = 0; q < rows; ++q)
                        if (R.absent[j][q]) dst[q] = kNaN;
            });
        }
        std::vector<std::pair<py::object, py::array_t<double, py::array::f_style>>> tables;
        for (std::size_t r = 0; r < P.raw_names.size(); ++r)
            tables.emplace_back(concat(em, ".", py::str(P.raw_names[r])), P.merged[r]);
        for (auto& d : derived) tables.emplace_back(d.key, d.arr);
        P.merged.clear();
        derived.clear();
        if (R.full || R.keep.empty()) {
            for (auto& [key, arr] : tables) features_map[key] = frame(arr, full_index, columns);
            continue;
        }
        // rows no pair of this feed has are not rows of its tables
        std::vector<std::size_t> kept;
        for (std::size_t q = 0; q < rows; ++q)
            if (R.keep[q]) kept.push_back(q);
        const std::size_t m = kept.size();
        py::array_t<std::int64_t> kts(static_cast<py::ssize_t>(m));
        for (std::size_t q = 0; q < m; ++q) kts.mutable_data()[q] = t[kept[q]];
        py::object index = mod("pandas").attr("Index")(kts, py::arg("name") = rs.index_name);
        for (auto& [key, arr] : tables) {
            auto out = new_table_buffer(m, n);
            const double* in = arr.data();
            double* o = out.mutable_data();
            for (std::size_t j = 0; j < n; ++j)
                for (std::size_t q = 0; q < m; ++q) o[j * m + q] = in[j * rows + kept[q]];
            arr = py::array_t<double, py::array::f_style>();  // the full buffer goes now
            features_map[key] = frame(out, index, columns);
        }
    }
    result.features_map = features_map;
    return result;
}

py::object read_data_to_features_map(const pv::Call& c) {
    // every key checked before any file is read; two feeds of one exchange-market
    // (each table would get two columns per symbol) are refused there too
    const auto [data_params_dict] = c.bind<1>();
    const pv::data_params::DataParams p = pv::data_params::bind(data_params_dict);
    const py::object &data_dir = p.data_dir, &look_back_days = p.look_back_days,
                     &look_ahead_days = p.look_ahead_days, &static_symbols = p.static_symbols,
                     &dynamic_symbols = p.dynamic_symbols, &feeds = p.feeds, &sources = p.sources,
                     &is_sources_combined = p.is_sources_combined, &mapping = p.mapping, &date = p.date;

    py::object data = data_sub();
    py::object trade = data.attr("get_trade_exchange_market")(feeds);
    py::object exchange = getitem(trade, py::int_(0)), market = getitem(trade, py::int_(1));

    py::object symbol_names_map;
    try {
        symbol_names_map = data.attr("read_symbol_names_map")(data_dir, exchange, mapping);
    } catch (py::error_already_set& e) {
        // the first file of a date: a data directory that is not there fails here
        if (e.matches(PyExc_FileNotFoundError) && !truth(mod("os").attr("path").attr("isdir")(data_dir)))
            pv::schema::add_note(e, "data_params[\"data_dir\"] names no folder: " + pv::schema::shown(data_dir, 0));
        throw;
    }
    py::object got = data.attr("get_dynamic_symbols")(dynamic_symbols, data_dir, date, exchange, market, py::dict());
    py::object dynamic = getitem(got, py::int_(0));
    py::object data_issues = getitem(got, py::int_(1));
    py::object builtins = mod("builtins");
    py::list trade_symbols = builtins.attr("sorted")(builtins.attr("set")(add(static_symbols, dynamic)));

    const py::list dates = run_day(date).around(look_back_days, look_ahead_days);

    // Resolve every (feed, trade symbol) pair in the reader's order; what
    // get_symbol records is kept per pair and replayed in that order below.
    std::vector<Feed> feed_list;
    std::vector<Pair> pairs;
    for (py::handle feed : feeds) {
        Feed fd;
        fd.exchange = getitem(feed, "exchange");
        fd.market = getitem(feed, "market");
        fd.is_trade = getitem(feed, "is_trade");
        for (py::handle ts : trade_symbols) {
            py::object r;
            try {
                r = data.attr("get_symbol")(ts, fd.is_trade, symbol_names_map, py::dict());
            } catch (py::error_already_set& e) {
                if (e.matches(PyExc_KeyError) && PyDict_Check(symbol_names_map.ptr()) &&
                    !symbol_names_map.contains(ts))
                    pv::schema::add_note(e, "the symbol " + pv::schema::shown(ts) + " has no entry in the symbol map " +
                                                pv::schema::shown(add(mapping, "_symbol_map")) + " of " +
                                                pv::schema::shown(concat(data_dir, "/meta_info/overall/", exchange,
                                                                         "_overall.json"),
                                                                  0));
                throw;
            }
            Pair p{feed_list.size(), py::reinterpret_borrow<py::object>(ts), getitem(r, py::int_(0)),
                   getitem(r, py::int_(1)), getitem(r, py::int_(2))};
            if (!p.symbol.is_none() && truth(p.symbol)) fd.pairs.push_back(pairs.size());
            pairs.push_back(std::move(p));
        }
        feed_list.push_back(std::move(fd));
    }
    auto replay = [&](const Pair& p) {
        for (auto item : py::reinterpret_borrow<py::dict>(p.issues)) {
            py::object lst = data_issues.attr("setdefault")(item.first, py::list());
            for (py::handle e : item.second) lst.attr("append")(e);
        }
    };

    const bool combined = truth(is_sources_combined);
    bool fast = pv::is_own(data.attr("read_raw_features"), "read_raw_features") &&
                pv::is_own(data.attr("process_raw_features"), "process_raw_features") &&
                pv::is_own(data.attr("calculate_funding_time"), "calculate_funding_time") &&
                pv::is_own(data.attr("create_empty_dataframe"), "create_empty_dataframe") &&
                PyList_Check(sources.ptr());
    for (auto& p : pairs) fast = fast && PyDict_Check(p.issues.ptr());
    if (fast) {
        FastRead fr = assemble_fast(feed_list, pairs, data_dir, py::reinterpret_borrow<py::list>(sources), combined,
                                    dates);
        if (!fr.features_map.is_none()) {
            std::size_t k = 0;
            for (auto& p : pairs) {
                replay(p);
                if (p.symbol.is_none() || !truth(p.symbol)) continue;
                for (py::list& entries : fr.entries[k++]) {
                    if (!py::len(entries)) continue;
                    py::object lst = data_issues.attr("setdefault")(p.symbol, py::list());
                    for (py::handle e : entries) lst.attr("append")(e);
                }
            }
            return py::make_tuple(fr.features_map, data_issues);
        }
    }

    // The literal path, one pair at a time through the submodule.
    py::dict collected;  // key -> (list of series, list of trade symbols)
    for (auto& p : pairs) {
        replay(p);
        if (p.symbol.is_none() || !truth(p.symbol)) continue;
        const Feed& fd = feed_list[p.feed];
        py::object r = data.attr("read_raw_features")(data_dir, sources, is_sources_combined, fd.exchange, fd.market,
                                                      p.symbol, dates, data_issues);
        py::object raw_features_map = getitem(r, py::int_(0));
        data_issues = getitem(r, py::int_(1));
        py::object sub = data.attr("process_raw_features")(raw_features_map, fd.is_trade, p.multiplier);
        for (py::handle key : sub) {
            py::object slot = collected.attr("get")(key);
            if (slot.is_none()) {
                slot = py::make_tuple(py::list(), py::list());
                collected[key] = slot;
            }
            getitem(slot, py::int_(0)).attr("append")(getitem(sub, key));
            getitem(slot, py::int_(1)).attr("append")(p.trade_symbol);
        }
    }
    py::dict features_map;
    for (auto item : collected) {
        py::list series = getitem(item.second, py::int_(0));
        py::list names = getitem(item.second, py::int_(1));
        std::vector<py::object> v;
        for (py::handle s : series) v.push_back(py::reinterpret_borrow<py::object>(s));
        features_map[item.first] = join_series(v, names);
    }
    return py::make_tuple(features_map, data_issues);
}
PV_FUNCTION("read_data_to_features_map(data_params_dict)", read_data_to_features_map);

}  // namespace

}  // namespace pv::data_glue
