/*
 * Adds initial scores to the leaves of a LightGBM model text, checks a stored text before it is
 * loaded, and reads headers and whole files. For folding, the ModelText constructor splits the
 * text, makes the objective edits and records line positions; fold then rebuilds a text from those
 * lines without changing them, so one object serves many score sets. The check walks the lines
 * once with a single cursor, from header through trees to parameters, hands each tree's fields to
 * TreeCheck, and returns the first problem as a message. Both parts work on string views, so the
 * text must outlive them.
 */
#include "model/native/model_text.hpp"

#include "native/float_field.hpp"
#include "native/regular_file.hpp"
#include "native/utf8.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace pv::model {

namespace {

// Python's float() of one field: any ASCII whitespace around it ignored.
bool parse_double(std::string_view field, double& out) {
    auto is_space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f'; };
    while (!field.empty() && is_space(field.front())) field.remove_prefix(1);
    while (!field.empty() && is_space(field.back())) field.remove_suffix(1);
    return pv::parse_float_field(field, out);
}

}  // namespace

// The offset of the first byte that does not belong to well-formed UTF-8 (as
// Python's strict decoder reads it: no overlong forms, no surrogates, nothing
// above U+10FFFF), or npos when the whole text is UTF-8.
std::size_t first_non_utf8(std::string_view s) {
    const auto* b = reinterpret_cast<const unsigned char*>(s.data());
    for (std::size_t i = 0; i < s.size();) {
        const pv::Utf8Step st = pv::utf8_step(b + i, s.size() - i);
        // The index moves by whole characters, so the offset returned is where the malformed
        // sequence starts, not a byte inside it.
        if (!st.ok) return i;
        i += st.len;
    }
    return std::string_view::npos;
}

namespace {

// The start of a field or line a message quotes: at most `limit` bytes, whole
// characters only.
std::string quoted_start(std::string_view s, std::size_t limit) {
    return std::string(s.substr(0, pv::whole_prefix(s, limit)));
}

// Empty pieces are kept, as Python's split with a separator does: "a  b" at a blank gives "a", ""
// and "b", and an empty text gives one empty piece. The result therefore has at least one element.
// The pieces are views into `s`, which must stay alive and unchanged while they are used.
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
    // Without a "=" the position is npos, and npos + 1 wraps to 0, so the whole line would be
    // taken. The lines fold passes here begin with "leaf_value=" or "tree_sizes=", so they do hold
    // one.
    const std::size_t eq = line.find('=');
    std::string_view rest = line.substr(eq + 1);
    const std::size_t eq2 = rest.find('=');
    return eq2 == std::string_view::npos ? rest : rest.substr(0, eq2);
}

// The messages given here are the wording of Python's own IndexError for lists.
void index_error(FoldError& error, const char* text) {
    error.kind = FoldError::Index;
    error.text = text;
}

}  // namespace

// Seventeen significant digits are enough to read the same double back: 0.1 becomes
// "0.10000000000000001". The longest result, such as "-1.2345678901234567e-308", has 24 characters
// and fits the buffer. NaN is handled first because printf may write its sign.
std::string format_g17(double x) {
    if (std::isnan(x)) return "nan";
    char buf[40];
    const int n = std::snprintf(buf, sizeof buf, "%.17g", x);
    return std::string(buf, static_cast<std::size_t>(n));
}

// Copies each line, so the object does not depend on `text` afterwards. `error` is written only on
// failure, so the caller must pass it in with kind None.
ModelText::ModelText(std::string_view text, FoldError& error) {
    for (std::string_view line : split_at(text, '\n')) lines_.emplace_back(line);

    bool has_objective = false;
    for (const auto& line : lines_) has_objective = has_objective || line == "objective=regression";
    if (!has_objective) {
        // The objective line goes before the first max_feature_idx= line. On failure the positions
        // below stay unset, and a later fold with scores reports a missing tree_sizes= line.
        std::size_t k = 0;
        while (k < lines_.size() && !lines_[k].starts_with("max_feature_idx=")) ++k;
        if (k == lines_.size()) {
            error.kind = FoldError::Invalid;
            error.text = "the model text has no max_feature_idx= line";
            return;
        }
        lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(k), "objective=regression");
    }
    for (auto& line : lines_)
        if (line == "[objective: custom]") line = "[objective: regression]";

    // Positions are taken after the insertion above, because it moves every later line down by
    // one.
    for (std::size_t k = 0; k < lines_.size(); ++k) {
        const std::string& line = lines_[k];
        // For tree_sizes= and "end of trees" the first occurrence counts. The three vectors
        // collect every occurrence in text order, and fold pairs them by index: the third
        // leaf_value= line is taken as that of the third Tree= line.
        if (tree_sizes_k_ < 0 && line.starts_with("tree_sizes=")) tree_sizes_k_ = static_cast<std::ptrdiff_t>(k);
        if (end_of_trees_k_ < 0 && line == "end of trees") end_of_trees_k_ = static_cast<std::ptrdiff_t>(k);
        if (line.starts_with("Tree=")) tree_ks_.push_back(k);
        if (line.starts_with("leaf_value=")) leaf_value_ks_.push_back(k);
        if (line.starts_with("shrinkage=")) shrinkage_ks_.push_back(k);
    }
}

// With no scores the result is the base text with its objective edits, and tree_sizes= is not
// needed. On any failure the returned string is empty and `error` tells why.
std::string ModelText::fold(const std::vector<double>& scores, FoldError& error) const {
    if (!scores.empty() && tree_sizes_k_ < 0) {
        error.kind = FoldError::Invalid;
        error.text = "the model text has no tree_sizes= line";
        return {};
    }
    // lines replaced for this key; every other line is the base line
    std::map<std::size_t, std::string> edits;
    // Returns a reference into `edits` or `lines_`. Replacing an edit invalidates views into its
    // old string, so a new line must be complete before it is stored over the one it was made
    // from.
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

        // The new line is built apart from the old one, whose fields are still being read. A score
        // of 1 turns "leaf_value=0.5 -0.25" into "leaf_value=1.5 0.75".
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
        // Both edits must be stored before the size is summed, since they change the block's
        // length: "shrinkage=0.1" loses two bytes as "shrinkage=1".
        edits[k2] = "shrinkage=1";

        // Each line counts its bytes plus one for its line end. A block of "Tree=0", "a=1" and an
        // empty line gives 7 + 4 + 1 = 12.
        std::size_t size = 0;
        for (std::size_t k = k_start; k < k_end; ++k) size += line_at(k).size() + 1;

        // Read through line_at so that entries rewritten for earlier trees are kept: the round for
        // tree 1 starts from the line that already holds the new size of tree 0.
        std::vector<std::string_view> entries = split_at(value_part(line_at(static_cast<std::size_t>(tree_sizes_k_))), ' ');
        if (i >= entries.size()) return index_error(error, "list assignment index out of range"), std::string();
        const std::string size_text = std::to_string(size);
        // The entry becomes a view of `size_text`, and the others still point into the current
        // tree_sizes= line. Both must live until `sizes` is joined, so the edit is replaced last.
        entries[i] = size_text;
        std::string sizes = "tree_sizes=";
        for (std::size_t e = 0; e < entries.size(); ++e) {
            if (e) sizes += ' ';
            sizes += entries[e];
        }
        edits[static_cast<std::size_t>(tree_sizes_k_)] = std::move(sizes);
    }

    // Starts with one byte per line for the line ends, one more than the joins below use, so the
    // output is built without growing again.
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

// ---- checking a stored model text ---------------------------------------------------------

namespace pv::model {

namespace {

// The pieces of `s` between separators, empty pieces skipped (LightGBM's own
// split, which its array readers count with).
std::vector<std::string_view> fields_of(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    for (std::string_view piece : split_at(s, sep))
        if (!piece.empty()) out.push_back(piece);
    return out;
}

// from_chars accepts neither leading blanks nor a plus sign and reports numbers beyond 64 bits.
// The end test refuses trailing characters: "12a" parses as 12 but stops before the "a". After a
// refusal `out` may already be overwritten and must not be used.
bool parse_int(std::string_view field, int64_t& out) {
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), out);
    return ec == std::errc() && end == field.data() + field.size() && !field.empty();
}

// A line of the text (without its line end) and where it begins.
struct Line {
    std::size_t at;  // byte offset of its first character
    std::string_view s;
};

std::vector<Line> lines_of(std::string_view text) {
    std::vector<Line> out;
    std::size_t start = 0;
    // The bound includes the text's size, so a text ending in a line end yields a last, empty
    // line, and an empty text yields one empty line. The cut-off test for trees relies on this.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view s = text.substr(start, end - start);
        // A carriage return is dropped from the line's content but still counts in the offsets, so
        // the tree sizes are compared in bytes of the text as stored.
        if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
        out.push_back({start, s});
        start = end + 1;
    }
    return out;
}

// Turns the index, which counts from 0, into a line number that counts from 1.
std::string line_no(std::size_t k) { return " (line " + std::to_string(k + 1) + ")"; }

using Fields = std::unordered_map<std::string_view, std::string_view>;

// key=value: the key before the first "=", the value after it.
std::pair<std::string_view, std::string_view> key_value(std::string_view line) {
    // Without a "=" both parts are the whole line, because npos + 1 wraps to 0. Callers therefore
    // test for the "=" themselves.
    const std::size_t eq = line.find('=');
    return {line.substr(0, eq), line.substr(eq + 1)};
}

// Which values of an array of reals a model may hold. Leaf values (and the
// constants of linear leaves) and internal values enter predictions and must
// be finite. A threshold is only compared with: LightGBM itself writes "inf"
// for a split that sends every number one way and only a missing value the
// other, so only NaN, which no split LightGBM makes holds, is refused.
enum class Reals { Any, Finite, NoNaN };

// The checks of one tree block's fields; `name` is "tree <t>".
class TreeCheck {
public:
    TreeCheck(const Fields& f, std::string name, int64_t features)
        : f_(f), name_(std::move(name)), features_(features) {}

    // Returns the first problem found, or an empty string. The counts come first because the
    // length of every later array follows from them.
    std::string problem() {
        int64_t leaves = 0, cats = 0;
        if (!integer("num_leaves", leaves) || leaves < 1) return name_ + " has no valid num_leaves";
        if (!integer("num_cat", cats) || cats < 0) return name_ + " has no valid num_cat";
        std::vector<double> values;
        // This array must hold exactly `leaves` numbers. From here on the leaf count is bounded by
        // the length of the text, so a huge num_leaves is refused before the parent table is sized
        // from it.
        if (auto p = reals("leaf_value", leaves, true, &values, Reals::Finite); !p.empty()) return p;
        int64_t linear = 0;
        if (f_.count("is_linear") && (!integer("is_linear", linear) || (linear != 0 && linear != 1)))
            return name_ + " has no valid is_linear";
        if (linear == 1) {
            std::vector<int64_t> counts;
            if (auto p = reals("leaf_const", leaves, true, nullptr, Reals::Finite); !p.empty()) return p;
            if (auto p = ints("num_features", leaves, true, &counts); !p.empty()) return p;
            for (int64_t c : counts)
                if (c < 0) return name_ + ": num_features holds a negative count";
        }
        if (leaves == 1) return {};  // a constant tree has no splits

        const int64_t nodes = leaves - 1;
        std::vector<int64_t> left, right, feature, decision;
        std::vector<double> threshold;
        const std::pair<const char*, std::vector<int64_t>*> required[] = {
            {"left_child", &left}, {"right_child", &right}, {"split_feature", &feature}, {"decision_type", &decision}};
        for (const auto& [key, out] : required)
            if (auto p = ints(key, nodes, true, out); !p.empty()) return p;
        if (auto p = reals("threshold", nodes, true, &threshold, Reals::NoNaN); !p.empty()) return p;
        if (auto p = reals("internal_value", nodes, false, nullptr, Reals::Finite); !p.empty()) return p;
        // These arrays may be missing, but when present they must have the right length and hold
        // numbers; infinities and NaN are not refused here.
        for (const char* key : {"split_gain", "internal_weight"})
            if (auto p = reals(key, nodes, false, nullptr); !p.empty()) return p;
        if (auto p = ints("internal_count", nodes, false, nullptr); !p.empty()) return p;
        if (auto p = reals("leaf_weight", leaves, false, nullptr); !p.empty()) return p;
        if (auto p = ints("leaf_count", leaves, false, nullptr); !p.empty()) return p;

        // Every node but the root and every leaf is the child of exactly one
        // node: a walk from the root then always ends at a leaf.
        std::vector<int64_t> parents(static_cast<std::size_t>(nodes + leaves), 0);  // nodes, then leaves
        for (const std::vector<int64_t>* children : {&left, &right}) {
            for (int64_t c : *children) {
                // A child of 0 or more is a node; a negative one is leaf ~c, so -1 is leaf 0. With
                // 3 leaves and 2 nodes the valid range is -3 to 1, and child -3 counts at index 2
                // + 2 = 4, the last one. The range test must come before the index is used.
                if (c >= nodes || c < -leaves) return name_ + " has a child index out of range: " + std::to_string(c);
                ++parents[static_cast<std::size_t>(c >= 0 ? c : nodes + ~c)];
            }
        }
        if (parents[0] != 0) return name_ + " is no tree: its root is a child";
        // Starts at 1 because the root was checked above. A count of 0 means nothing leads to this
        // node or leaf; 2 or more means branches meet again.
        for (int64_t i = 1; i < nodes + leaves; ++i) {
            const int64_t count = parents[static_cast<std::size_t>(i)];
            if (count == 1) continue;
            const std::string what = i < nodes ? "node " + std::to_string(i) : "leaf " + std::to_string(i - nodes);
            return name_ + " is no tree: " + what + " has " + std::to_string(count) + " parents";
        }
        // With max_feature_idx at -1 there are no features, so any split is refused.
        for (int64_t j : feature)
            if (j < 0 || j > features_ - 1) return name_ + " splits on a feature out of range: " + std::to_string(j);

        std::vector<int64_t> bounds;
        if (cats > 0) {
            // Entry i to entry i + 1 bounds category list i. With 2 lists, "0 1 3" gives list 0
            // one entry and list 1 two, so cat_threshold must hold 3. Starting at 0 and not
            // decreasing keeps every list inside that array.
            if (auto p = ints("cat_boundaries", cats + 1, true, &bounds); !p.empty()) return p;
            if (bounds.front() != 0) return name_ + ": cat_boundaries does not begin at 0";
            for (std::size_t i = 1; i < bounds.size(); ++i)
                if (bounds[i] < bounds[i - 1]) return name_ + ": cat_boundaries decreases";
            if (auto p = ints("cat_threshold", bounds.back(), true, nullptr); !p.empty()) return p;
        }
        for (int64_t i = 0; i < nodes; ++i) {
            // Bit 0 of decision_type marks a categorical split, whose threshold is the number of
            // its category list rather than a value to compare with. With num_cat at 0 no such
            // split passes.
            if (!(decision[static_cast<std::size_t>(i)] & 1)) continue;  // a numerical split
            const double t = threshold[static_cast<std::size_t>(i)];
            if (!(t >= 0.0 && t < static_cast<double>(cats)))
                return name_ + " has a categorical split without its category list";
        }
        return {};
    }

private:
    bool integer(const char* key, int64_t& out) const {
        const auto it = f_.find(key);
        return it != f_.end() && parse_int(it->second, out);
    }

    // The array under `key`: `n` numbers (integers or reals), kept in `out`.
    template <typename T>
    std::string array(const char* key, int64_t n, bool required, std::vector<T>* out,
                      Reals allowed = Reals::Any) const {
        // An optional array that is present is checked as strictly as a required one. Values are
        // appended to `out`, so callers pass an empty vector, and after a failure it may be partly
        // filled.
        const auto it = f_.find(key);
        if (it == f_.end()) return required ? name_ + " has no " + key : std::string();
        const std::vector<std::string_view> fields = fields_of(it->second, ' ');
        if (static_cast<int64_t>(fields.size()) != n)
            return name_ + ": " + key + " holds " + std::to_string(fields.size()) + " values where " +
                   std::to_string(n) + " belong";
        for (std::string_view field : fields) {
            T v{};
            bool ok;
            if constexpr (std::is_same_v<T, double>) ok = parse_double(field, v);
            else ok = parse_int(field, v);
            if (!ok)
                return name_ + ": " + key + " holds '" + quoted_start(field, 40) + "', which is no number";
            if constexpr (std::is_same_v<T, double>) {
                if ((allowed == Reals::Finite && !std::isfinite(v)) || (allowed == Reals::NoNaN && std::isnan(v)))
                    return name_ + ": " + key + " holds '" + quoted_start(field, 40) +
                           "', which is not a finite number";
            }
            if (out) out->push_back(v);
        }
        return {};
    }
    std::string ints(const char* key, int64_t n, bool required, std::vector<int64_t>* out) const {
        return array<int64_t>(key, n, required, out);
    }
    std::string reals(const char* key, int64_t n, bool required, std::vector<double>* out,
                      Reals allowed = Reals::Any) const {
        return array<double>(key, n, required, out, allowed);
    }

    // Held by reference: the map must outlive the checker, which is used within a single
    // expression.
    const Fields& f_;
    std::string name_;
    // The number of features, max_feature_idx + 1; split_feature entries must lie below it.
    int64_t features_;
};

// The value of the header line `key`=... of a model text (the lines before
// its first tree), or nothing when the header holds no such line.
std::optional<std::string_view> header_value(std::string_view text, std::string_view key) {
    // Walks the text line by line instead of splitting all of it, so a large model costs no more
    // than its header. It also works on the output of read_model_header.
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view s = text.substr(start, end - start);
        if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
        if (s.starts_with("Tree=") || s == "end of trees") break;
        // The first line with the key wins. The test for "=" comes first because key_value would
        // return a line without one as its own key.
        if (s.find('=') != std::string_view::npos && key_value(s).first == key) return key_value(s).second;
        start = end + 1;
    }
    return std::nullopt;
}

}  // namespace

// The names are copied and may outlive `text`. A line with nothing after its "=" gives an empty
// list, not the missing result.
std::optional<std::vector<std::string>> header_feature_names(std::string_view text) {
    const auto value = header_value(text, "feature_names");
    if (!value) return std::nullopt;
    std::vector<std::string> names;
    for (std::string_view f : fields_of(*value, ' ')) names.emplace_back(f);
    return names;
}

// The number is returned without a range test, so 0 or a negative count comes back as it stands;
// model_text_problem is what refuses those.
std::optional<int64_t> header_num_class(std::string_view text) {
    const auto value = header_value(text, "num_class");
    int64_t classes = 0;
    if (!value || !parse_int(*value, classes)) return std::nullopt;
    return classes;
}

std::string model_text_problem(std::string_view text) {
    if (text.empty()) return "the file is empty";
    // A C string ends at its first NUL, so a reader given one would see a shorter text than the
    // one checked here.
    if (text.find('\0') != std::string_view::npos) return "the text holds a NUL byte";
    // LightGBM writes its texts in UTF-8, and they are handed on as Python texts
    if (const std::size_t at = first_non_utf8(text); at != std::string_view::npos) {
        char byte[8];
        // Going through unsigned char first keeps a negative char from being widened to eight hex
        // digits, which would not fit the buffer.
        std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned>(static_cast<unsigned char>(text[at])));
        return "the text holds a byte that is not UTF-8 (" + std::string(byte) + " at offset " + std::to_string(at) + ")";
    }
    const std::vector<Line> lines = lines_of(text);
    if (lines[0].s != "tree") return "the text does not begin with the line 'tree'";

    // the header, up to the first tree (or the end of trees of a model without any)
    Fields header;
    // This cursor carries through the whole check: it stops at the first tree, moves from block to
    // block, and ends past the parameters.
    std::size_t k = 1;
    for (; k < lines.size(); ++k) {
        const std::string_view s = lines[k].s;
        if (s.starts_with("Tree=") || s == "end of trees") break;
        if (s.empty()) continue;
        const auto [key, value] = key_value(s);
        // "a=b=c" has three pieces and is refused, except under the two named keys, whose values
        // may themselves hold a "=".
        if (fields_of(s, '=').size() > 2 && key != "feature_names" && key != "monotone_constraints")
            return "the header line '" + quoted_start(s, 60) + "' holds more than one '='" + line_no(k);
        // A line without "=" is stored as a key with an empty value. For a repeated key the last
        // line counts.
        header[key] = s.find('=') == std::string_view::npos ? std::string_view() : value;
    }
    if (k == lines.size()) return "the text ends inside its header (no tree and no 'end of trees' line)";
    auto header_int = [&](const char* key, int64_t& out) {
        const auto it = header.find(key);
        return it != header.end() && parse_int(it->second, out);
    };
    int64_t classes = 0, per_iteration = 0, label_index = 0, max_feature = 0;
    if (!header_int("num_class", classes) || classes < 1) return "the header has no valid num_class";
    if (!header.count("num_tree_per_iteration")) per_iteration = classes;
    else if (!header_int("num_tree_per_iteration", per_iteration) || per_iteration < 1)
        return "the header has no valid num_tree_per_iteration";
    // the predictions have one column per class, and a tree of each class per iteration
    if (per_iteration != classes)
        return "the header's num_tree_per_iteration (" + std::to_string(per_iteration) + ") differs from its num_class (" +
               std::to_string(classes) + ")";
    if (!header_int("label_index", label_index)) return "the header has no valid label_index";
    if (!header_int("max_feature_idx", max_feature) || max_feature < -1)
        return "the header has no valid max_feature_idx";
    for (const char* key : {"feature_names", "feature_infos"}) {
        const auto it = header.find(key);
        if (it == header.end()) return std::string("the header has no ") + key;
        // The index counts from 0, so a max_feature_idx of 2 asks for 3 entries and -1 asks for
        // none.
        if (static_cast<int64_t>(fields_of(it->second, ' ').size()) != max_feature + 1)
            return std::string("the header's ") + key + " does not hold max_feature_idx + 1 entries";
    }

    // the trees: "Tree=<t>", its key=value lines, an empty line
    std::vector<std::size_t> starts;
    while (k < lines.size() && lines[k].s != "end of trees") {
        const int64_t t = static_cast<int64_t>(starts.size());
        const std::string name = "tree " + std::to_string(t);
        // Trees must be numbered 0, 1, 2 and so on without gaps. Any other line that follows a
        // block ends up here too and is refused.
        if (lines[k].s != "Tree=" + std::to_string(t))
            return "expected the line 'Tree=" + std::to_string(t) + "', found '" +
                   quoted_start(lines[k].s, 60) + "'" + line_no(k);
        starts.push_back(lines[k].at);
        Fields fields;
        std::size_t j = k + 1;
        for (; j < lines.size() && !lines[j].s.empty(); ++j) {
            if (lines[j].s.find('=') == std::string_view::npos)
                return name + " holds a line without '='" + line_no(j);
            const auto [key, value] = key_value(lines[j].s);
            fields[key] = value;
        }
        // A block must be closed by an empty line that is not the last line of the text. If the
        // text stops right after "shrinkage=1" and its line end, the empty line found is that last
        // one, so the tree counts as cut off.
        if (j >= lines.size() - 1) return name + " is cut off" + line_no(j - 1);
        if (std::string p = TreeCheck(fields, name, max_feature + 1).problem(); !p.empty()) return p + line_no(k);
        // Skips the empty lines after the block and leaves the cursor on the next Tree= or "end of
        // trees" line. It had to stay on the Tree= line until now for the message above.
        for (k = j; k < lines.size() && lines[k].s.empty(); ++k) {
        }
    }
    if (k == lines.size())
        return "the text is cut off after tree " + std::to_string(starts.size()) + " (no 'end of trees' line)";
    // With 3 trees per iteration, 6 trees pass and 7 do not; a model without trees passes.
    if (static_cast<int64_t>(starts.size()) % per_iteration != 0)
        return "the text holds " + std::to_string(starts.size()) + " trees, no whole number of iterations of " +
               std::to_string(per_iteration);

    // LightGBM finds tree t at the first tree's offset plus the sizes before t
    if (const auto it = header.find("tree_sizes"); it != header.end()) {
        const std::vector<std::string_view> sizes = fields_of(it->second, ' ');
        if (sizes.size() != starts.size())
            return "tree_sizes lists " + std::to_string(sizes.size()) + " trees, the text holds " +
                   std::to_string(starts.size());
        // This extra offset lets every size be a difference of neighbours: starts of 100 and 350
        // with the end at 600 give sizes of 250 and 250. Empty lines between trees belong to the
        // block before them, as in fold.
        starts.push_back(lines[k].at);  // the last tree ends where "end of trees" begins
        for (std::size_t t = 0; t + 1 < starts.size(); ++t) {
            int64_t size = 0;
            if (!parse_int(sizes[t], size) || size != static_cast<int64_t>(starts[t + 1] - starts[t]))
                return "tree_sizes gives tree " + std::to_string(t) + " " + quoted_start(sizes[t], 20) +
                       " bytes, its block holds " + std::to_string(starts[t + 1] - starts[t]);
        }
    }

    // after the trees: the parameters whole, then the line the Python package
    // appends (it writes every model text the system stores)
    bool in_parameters = false, parameters = false;
    // Follows the last line that is not empty, so empty lines at the end of the text do not hide
    // the closing line.
    std::size_t last = k;
    for (++k; k < lines.size(); ++k) {
        const std::string_view s = lines[k].s;
        if (s.empty()) continue;
        if (s == "parameters:") in_parameters = parameters = true;
        if (s == "end of parameters") in_parameters = false;
        last = k;
    }
    if (!parameters) return "the text is cut off before its parameters (no 'parameters:' line)";
    if (in_parameters) return "the text is cut off inside its parameters (no 'end of parameters' line)";
    const std::string_view tail = lines[last].s;
    if (!tail.starts_with("pandas_categorical:"))
        return "the text is cut off after its parameters (no 'pandas_categorical:' line)";
    const std::string_view value = tail.substr(std::strlen("pandas_categorical:"));
    // The length test keeps front and back from being called on an empty value. Only the outer
    // brackets are looked at; the list between them is not parsed.
    if (value != "null" && !(value.size() >= 2 && value.front() == '[' && value.back() == ']'))
        return "the text is cut off in its last line" + line_no(last);
    return {};
}

// Success is 0, system errors are positive errno values and the two special results are negative,
// so a caller can tell them apart by sign.
int read_regular_file(const char* path, std::string& text) {
    const FileRead r = pv::read_regular_file(path, kMaxModelTextBytes, text);
    switch (r.status) {
        case FileRead::Status::Ok: return 0;
        case FileRead::Status::OpenFailed:
        case FileRead::Status::ReadFailed: return r.error;
        case FileRead::Status::NotRegular: return kNotRegular;
        case FileRead::Status::TooLarge: return kTooLarge;
    }
    return kNotRegular;
}

int read_model_header(const char* path, std::string& header) {
    header.clear();
    // as the whole-file reader: looked at before it is opened (a FIFO would
    // block), opened non-blocking and looked at again (it may be replaced)
    struct stat st;
    if (::stat(path, &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return kNotRegular;
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    // Closes the descriptor on every return below. The return value is computed before the
    // destructor runs, so close cannot change the errno being returned.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    if (::fstat(fd, &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return kNotRegular;
    constexpr std::size_t kChunk = std::size_t{1} << 16;
    for (;;) {
        const std::size_t before = header.size();
        // Tested between reads, so the buffer can pass the limit by at most one chunk before the
        // file is refused.
        if (before > kMaxModelTextBytes) return kTooLarge;
        header.resize(before + kChunk);
        const ssize_t n = ::read(fd, header.data() + before, kChunk);
        if (n < 0) {
            // The buffer was grown before the read, so it is cut back to the bytes really read
            // before an interrupted read is tried again.
            header.resize(before);
            if (errno == EINTR) continue;
            return errno;
        }
        header.resize(before + static_cast<std::size_t>(n));
        // At the end of the file without a marker, the whole text is the result and counts as
        // success.
        if (n == 0) return 0;
        // the header ends where a line "Tree=..." or "end of trees" begins; a
        // marker may straddle two reads, so the search starts a little back
        const std::size_t from = before < 16 ? 0 : before - 16;
        for (const char* marker : {"\nTree=", "\nend of trees"}) {
            const std::size_t at = header.find(marker, from);
            if (at != std::string::npos) {
                // Keeps the line end before the marker, so the header ends with a complete line.
                header.resize(at + 1);
                return 0;
            }
        }
    }
}

}  // namespace pv::model
