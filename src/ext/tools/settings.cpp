#include "tools/settings.hpp"

#include <initializer_list>

namespace pv::tools {

void add_settings(py::dict& cns) {
    auto strs = [](std::initializer_list<const char*> xs) {
        py::list l;
        for (const char* x : xs) l.append(py::str(x));
        return l;
    };
    cns["INDEX_NAME"] = py::str("ts");
    cns["RAW_TRADE_FEATURES"] = strs({"open", "high", "low", "close", "bc", "sc", "bq", "sq", "bpq", "spq"});
    cns["RAW_BBO_FEATURES"] = strs({"mopen", "mhigh", "mlow", "mclose", "bid_p", "ask_p", "bid_q", "ask_q",
                                    "bid_idq", "ask_idq", "mc", "bbo_mid_move"});
    cns["RAW_ORDERBOOK_FEATURES"] = strs({"bid_l5_q", "ask_l5_q", "bid_l15_q", "ask_l15_q", "bid_l25_q",
                                          "ask_l25_q", "bid_l5_pq", "ask_l5_pq", "bid_l15_pq", "ask_l15_pq",
                                          "bid_l25_pq", "ask_l25_pq"});
    cns["RAW_FUNDING_FEATURES"] = strs({"funding_rate", "funding_time_sec"});
    cns["RAW_INDEX_FEATURES"] = strs({"index_price"});
    cns["PRICE_SOURCE"] = py::str("mclose");
    cns["MOVE_SOURCE"] = py::str("bbo_mid_move");
    cns["FUNDING_TIME_SOURCE"] = py::str("funding_time_sec");
    cns["DUMP_TIME_INTERVAL"] = py::int_(10);
    cns["ROLLING_WINDOW_NAN_LIMIT"] = py::float_(0.1);
    cns["FEATURE_NAN_LIMIT"] = py::float_(0.05);
    cns["DATES"] = py::list();
}

const std::vector<std::string>& setting_names() {
    static const std::vector<std::string> names = [] {
        py::dict cns;
        add_settings(cns);
        std::vector<std::string> out;
        for (auto item : cns) out.push_back(item.first.cast<std::string>());
        return out;
    }();
    return names;
}

}  // namespace pv::tools
