/*
 * Joins the eleven submodule outlines into one list, storing each step with the name of its
 * submodule. The list is built on the first call and kept for the rest of the run, so the returned
 * reference stays valid; the order of the append calls is the binding order.
 */
#include "_ext/outline.hpp"

namespace pv {

const std::vector<Placed>& all_entries() {
    static const std::vector<Placed> entries = [] {
        std::vector<Placed> all;
        auto append = [&](const char* group, std::span<const Entry> t) {
            for (const Entry& e : t) all.push_back({group, e});
        };
        append("engine", outline::engine());
        append("tools", outline::tools());
        append("data", outline::data());
        append("feature", outline::feature());
        append("label", outline::label());
        append("loss", outline::loss());
        append("model", outline::model());
        append("parallel", outline::parallel());
        append("sampler", outline::sampler());
        append("scaler", outline::scaler());
        append("weight", outline::weight());
        return all;
    }();
    return entries;
}

}  // namespace pv
