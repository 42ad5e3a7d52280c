#include "model/native/model_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>

namespace pv::model {

namespace {

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Python's float() of one field: surrounding whitespace ignored, an optional
// sign, decimal or exponent notation, "inf"/"infinity"/"nan" in any case.
bool parse_double(std::string_view field, double& out) {
    auto is_space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; };
    while (!field.empty() && is_space(field.front())) field.remove_prefix(1);
    while (!field.empty() && is_space(field.back())) field.remove_suffix(1);
    bool negative = false;
    if (!field.empty() && (field.front() == '+' || field.front() == '-')) {
        negative = field.front() == '-';
        field.remove_prefix(1);
        if (!field.empty() && (field.front() == '+' || field.front() == '-')) return false;
    }
    if (field.empty()) return false;
    double v = 0.0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
    if (ec != std::errc() || end != field.data() + field.size()) {
        // out-of-range decimals: Python gives inf or 0 where from_chars refuses
        if (ec == std::errc::result_out_of_range && end == field.data() + field.size()) {
            std::string copy(field);
            v = std::strtod(copy.c_str(), nullptr);
        } else {
            return false;
        }
    }
    out = negative ? -v : v;
    return true;
}

std::vector<std::string_view> split_at(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t pos = s.find(sep, start);
        if (pos == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, pos - start));
        start = pos + 1;
    }
}

// The part after the first "=" and before a second one, as line.split("=")[1].
std::string_view value_part(std::string_view line) {
    const std::size_t eq = line.find('=');
    std::string_view rest = line.substr(eq + 1);
    const std::size_t eq2 = rest.find('=');
    return eq2 == std::string_view::npos ? rest : rest.substr(0, eq2);
}

void index_error(FoldError& error, const char* text) {
    error.kind = FoldError::Index;
    error.text = text;
}

}  // namespace

std::string format_g17(double x) {
    if (std::isnan(x)) return "nan";
    char buf[40];
    const int n = std::snprintf(buf, sizeof buf, "%.17g", x);
    return std::string(buf, static_cast<std::size_t>(n));
}

ModelText::ModelText(std::string_view text, FoldError& error) {
    for (std::string_view line : split_at(text, '\n')) lines_.emplace_back(line);

    bool has_objective = false;
    for (const auto& line : lines_) has_objective = has_objective || line == "objective=regression";
    if (!has_objective) {
        std::size_t k = 0;
        while (k < lines_.size() && !starts_with(lines_[k], "max_feature_idx=")) ++k;
        if (k == lines_.size()) {
            error.kind = FoldError::Invalid;
            error.text = "the model text has no max_feature_idx= line";
            return;
        }
        lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(k), "objective=regression");
    }
    for (auto& line : lines_)
        if (line == "[objective: custom]") line = "[objective: regression]";

    for (std::size_t k = 0; k < lines_.size(); ++k) {
        const std::string& line = lines_[k];
        if (tree_sizes_k_ < 0 && starts_with(line, "tree_sizes=")) tree_sizes_k_ = static_cast<std::ptrdiff_t>(k);
        if (end_of_trees_k_ < 0 && line == "end of trees") end_of_trees_k_ = static_cast<std::ptrdiff_t>(k);
        if (starts_with(line, "Tree=")) tree_ks_.push_back(k);
        if (starts_with(line, "leaf_value=")) leaf_value_ks_.push_back(k);
        if (starts_with(line, "shrinkage=")) shrinkage_ks_.push_back(k);
    }
}

std::string ModelText::fold(const std::vector<double>& scores, FoldError& error) const {
    if (!scores.empty() && tree_sizes_k_ < 0) {
        error.kind = FoldError::Invalid;
        error.text = "the model text has no tree_sizes= line";
        return {};
    }
    // lines replaced for this key; every other line is the base line
    std::map<std::size_t, std::string> edits;
    auto line_at = [&](std::size_t k) -> const std::string& {
        const auto it = edits.find(k);
        return it == edits.end() ? lines_[k] : it->second;
    };

    for (std::size_t i = 0; i < scores.size(); ++i) {
        if (i >= tree_ks_.size()) return index_error(error, "list index out of range"), std::string();
        const std::size_t k_start = tree_ks_[i];
        std::size_t k_end;
        if (i + 1 < tree_ks_.size()) {
            k_end = tree_ks_[i + 1];
        } else if (end_of_trees_k_ > static_cast<std::ptrdiff_t>(k_start)) {
            k_end = static_cast<std::size_t>(end_of_trees_k_);  // the last tree of the text
        } else {
            return index_error(error, "list index out of range"), std::string();
        }
        if (i >= leaf_value_ks_.size() || i >= shrinkage_ks_.size())
            return index_error(error, "list index out of range"), std::string();
        const std::size_t k1 = leaf_value_ks_[i], k2 = shrinkage_ks_[i];

        std::string leaf = "leaf_value=";
        bool first = true;
        for (std::string_view field : split_at(value_part(line_at(k1)), ' ')) {
            double v;
            if (!parse_double(field, v)) {
                error.kind = FoldError::Parse;
                error.text = std::string(field);
                return {};
            }
            if (!first) leaf += ' ';
            first = false;
            leaf += format_g17(v + scores[i]);
        }
        edits[k1] = std::move(leaf);
        edits[k2] = "shrinkage=1";

        std::size_t size = 0;
        for (std::size_t k = k_start; k < k_end; ++k) size += line_at(k).size() + 1;

        std::vector<std::string_view> entries = split_at(value_part(line_at(static_cast<std::size_t>(tree_sizes_k_))), ' ');
        if (i >= entries.size()) return index_error(error, "list assignment index out of range"), std::string();
        const std::string size_text = std::to_string(size);
        entries[i] = size_text;
        std::string sizes = "tree_sizes=";
        for (std::size_t e = 0; e < entries.size(); ++e) {
            if (e) sizes += ' ';
            sizes += entries[e];
        }
        edits[static_cast<std::size_t>(tree_sizes_k_)] = std::move(sizes);
    }

    std::size_t total = lines_.size();
    for (std::size_t k = 0; k < lines_.size(); ++k) total += line_at(k).size();
    std::string out;
    out.reserve(total);
    for (std::size_t k = 0; k < lines_.size(); ++k) {
        if (k) out += '\n';
        out += line_at(k);
    }
    return out;
}

}  // namespace pv::model
