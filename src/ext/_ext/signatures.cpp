/*
 * Strings the eleven submodule tables into one vector on the first call and returns that same
 * vector afterwards. Entries already name their submodule, so they are copied unchanged, and the
 * order of the append calls is the binding order.
 */
#include "_ext/signatures.hpp"

namespace pv {

const std::vector<Entry>& all_entries() {
    static const std::vector<Entry> entries = [] {
        std::vector<Entry> all;
        auto append = [&](std::span<const Entry> t) { all.insert(all.end(), t.begin(), t.end()); };
        append(signatures::engine());
        append(signatures::tools());
        append(signatures::data());
        append(signatures::feature());
        append(signatures::label());
        append(signatures::loss());
        append(signatures::model());
        append(signatures::parallel());
        append(signatures::sampler());
        append(signatures::scaler());
        append(signatures::weight());
        return all;
    }();
    return entries;
}

}  // namespace pv
