// Declarations of the `data` submodule, in binding order.
#include "_ext/signatures.hpp"

namespace pv::signatures {

namespace {

// Rows are bound from top to bottom, so the imports and aliases stand before the functions. An
// import row gives the module and then its name in the root, so `numpy` becomes `np`; an alias row
// gives the submodule, so `tools` becomes `_tools`. The functions carry no docstring, hence the
// null last field.
const Entry kEntries[] = {
    {Step::Import, "data", "json", "json"},
    {Step::Import, "data", "numpy", "np"},
    {Step::Import, "data", "pandas", "pd"},
    {Step::Alias, "data", "data", nullptr},
    {Step::Alias, "data", "tools", nullptr},
    {Step::Function, "data", "get_trade_exchange_market(feeds)", nullptr},
    {Step::Function, "data", "read_symbol_names_map(data_dir, exchange, mapping)", nullptr},
    {Step::Function, "data", "read_meta_info(data_dir, date, exchange, market, data_issues)", nullptr},
    {Step::Function, "data", "get_dynamic_symbols(dynamic_symbols, data_dir, date, exchange, market, data_issues)", nullptr},
    {Step::Function, "data", "get_symbol(trade_symbol, is_trade, symbol_names_map, data_issues)", nullptr},
    {Step::Function, "data", "create_empty_dataframe(date, exchange, market, symbol)", nullptr},
    {Step::Function, "data", "read_raw_features(data_dir, sources, is_sources_combined, exchange, market, symbol, dates, data_issues)", nullptr},
    {Step::Function, "data", "calculate_funding_time(raw_funding_time, is_non_interval)", nullptr},
    {Step::Function, "data", "process_raw_features(raw_features_map, is_trade, multiplier)", nullptr},
    {Step::Function, "data", "read_data_to_features_map(data_params_dict)", nullptr},
    {Step::Function, "data", "transform_features_map_to_full_features_df(features_map)", nullptr},
};

}  // namespace

// The array has static storage, so the span stays valid for the whole run, and it takes its length
// from the array when a row is added.
std::span<const Entry> data() { return kEntries; }

}  // namespace pv::signatures
