// How the `data` submodule binds, in order; each function is declared beside its body.
#include "_ext/outline.hpp"

namespace pv::outline {

// The steps are listed with the imports first, then the aliases, then the functions, and that
// order is the binding order. The table is a function-local static, so the span returned stays
// valid after the call; an ordinary local array would leave it pointing at dead storage.
std::span<const Entry> data() {
    static const Entry kEntries[] = {
        {Step::Import, "json", "json"},
        {Step::Import, "numpy", "np"},
        {Step::Import, "pandas", "pd"},
        {Step::Alias, "data"},
        {Step::Alias, "tools"},
        {Step::Function, "get_trade_exchange_market"},
        {Step::Function, "read_symbol_names_map"},
        {Step::Function, "read_meta_info"},
        {Step::Function, "get_dynamic_symbols"},
        {Step::Function, "get_symbol"},
        {Step::Function, "create_empty_dataframe"},
        {Step::Function, "read_raw_features"},
        {Step::Function, "calculate_funding_time"},
        {Step::Function, "process_raw_features"},
        {Step::Function, "read_data_to_features_map"},
        {Step::Function, "transform_features_map_to_full_features_df"},
    };
    return kEntries;
}

}  // namespace pv::outline
