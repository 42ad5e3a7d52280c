// Declarations of the `tools` submodule, in binding order.
#include "_ext/signatures.hpp"

namespace pv::signatures {

namespace {

// Describes the tools module as constant rows, handed out by tools(): imports, an alias, the
// Constants class, free functions and a private entry. Constants has a Settings row right after
// its Class row and before its class methods, whose signatures begin with cls rather than self.
// Default values are part of the signature text, as in market='LinearSwap' or ni=-1, so changing
// one here changes the declared default.
const Entry kEntries[] = {
    {Step::Import, "tools", "os", "os"},
    {Step::Import, "tools", "time", "time"},
    {Step::Import, "tools", "json", "json"},
    {Step::Import, "tools", "shutil", "shutil"},
    {Step::Import, "tools", "numpy", "np"},
    {Step::Import, "tools", "pandas", "pd"},
    {Step::ImportFrom, "tools", "datetime", "datetime"},
    {Step::Alias, "tools", "tools", nullptr},
    {Step::Class, "tools", "Constants", nullptr},
    {Step::Settings, "tools", "Constants", nullptr},
    {Step::ClassMethod, "tools", "Constants.set(cls, constants)", nullptr},
    {Step::ClassMethod, "tools", "Constants.get_raw_features(cls, market='LinearSwap')", nullptr},
    {Step::ClassMethod, "tools", "Constants.get_multiplied_and_divided_features(cls, market='LinearSwap')", nullptr},
    {Step::ClassMethod, "tools", "Constants.get_interval_features(cls, market='LinearSwap')", nullptr},
    {Step::ClassMethod, "tools", "Constants.get_non_interval_features(cls, market='LinearSwap')", nullptr},
    {Step::ClassMethod, "tools", "Constants.get_basic_features(cls, is_trade=True)", nullptr},
    {Step::ClassMethod, "tools", "Constants.get_agg_type(cls, feature)", nullptr},
    {Step::EndClass, "tools", "Constants", nullptr},
    {Step::Function, "tools", "get_current_time(is_log=True)", nullptr},
    {Step::Function, "tools", "get_required_cols(columns, ctype='')", nullptr},
    {Step::Function, "tools", "calculate_date_weight(recency_method, recency_limit)", nullptr},
    {Step::Function, "tools", "save_data(data, content, dtype, save_path, ni=-1)", nullptr},
    {Step::Function, "tools", "set_constants(constants_dict)", nullptr},
    {Step::Function, "tools", "save_data_issues_and_task_runs(output_dir, model_name, data_issues, task_runs)", nullptr},
    // the parameter schemas as data, for the reference's generator and its test
    {Step::Private, "tools", "_parameter_schemas()", nullptr},
};

}  // namespace

// No work is done per call: the array converts to a span with its full length, and its static
// storage keeps the pointers valid for any caller that holds on to them.
std::span<const Entry> tools() { return kEntries; }

}  // namespace pv::signatures
