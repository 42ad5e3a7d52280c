// Folding initial scores into a LightGBM model text. Python-free.
//
// A model trained with initial scores leaves them out of its trees. Adding the
// score of output i to every leaf of tree i (the first tree of that output)
// gives a text whose predictions include the score; that tree's shrinkage
// becomes 1 and its entry of "tree_sizes=" is recomputed, since LightGBM
// locates the tree blocks by those sizes when it loads the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pv::model {

// The general format with 17 significant digits ("%.17g"; "nan" for any NaN),
// as Python's format(x, ".17g") writes it.
std::string format_g17(double x);

// A column name as LightGBM keeps it in a model text (it writes a blank as "_").
inline std::string lightgbm_name(std::string name) {
    for (char& c : name)
        if (c == ' ') c = '_';
    return name;
}

// The offset of the first byte of `text` that is not part of well-formed
// UTF-8 (as Python's strict decoder reads it), or npos when there is none.
std::size_t first_non_utf8(std::string_view text);

// What is wrong with a stored model text, or an empty text when it is a whole
// LightGBM model text that LightGBM can load and predict with: the header
// with its counts, every tree complete (its arrays as long as its leaves say,
// children and features in range, each block exactly the size "tree_sizes="
// gives, so LightGBM finds every tree where it looks for it), the
// "end of trees" line, and an "end of parameters" line after "parameters:";
// every byte UTF-8 and num_tree_per_iteration (where given) equal to num_class.
// The values that enter predictions must be numbers a prediction can use:
// leaf values and internal values finite, thresholds not NaN ("1e999", "inf"
// or "nan" in a leaf would give non-finite predictions without a word).
// LightGBM itself trusts these and reads past the end of a cut text (the
// process aborts or crashes), so a text is checked before LightGBM sees it.
std::string model_text_problem(std::string_view text);

// The feature names of a model text's header ("feature_names=a b c", split as
// LightGBM splits it), in the model's own order; nothing when the header holds
// no such line.
std::optional<std::vector<std::string>> header_feature_names(std::string_view text);

// The num_class of a model text's header: how many outputs per row its
// predictions have; nothing when the header holds no whole number there.
std::optional<int64_t> header_num_class(std::string_view text);

// Reads a regular file whole into `text`: 0, or the errno of the failure, or
// kNotRegular for a directory, a FIFO, a device or a socket (never read, so
// nothing blocks), or kTooLarge for a file of more than kMaxModelTextBytes.
constexpr int kNotRegular = -1;
constexpr int kTooLarge = -2;
inline constexpr std::size_t kMaxModelTextBytes = std::size_t{4} << 30;
int read_regular_file(const char* path, std::string& text);

// Reads the header of a model text into `header`: its lines up to the first
// tree ("Tree=") or the "end of trees" line, and no further (the trees, most
// of a large text, are not read), or the whole text when it holds neither.
// Returns as read_regular_file does.
int read_model_header(const char* path, std::string& header);

struct FoldError {
    // Index: a line or entry the rewrite needs is missing (text: the message);
    // Parse: a leaf value is no number (text: the field); Invalid: the text
    // lacks a header line the rewrite relies on (text: the message).
    enum Kind { None, Index, Parse, Invalid } kind = None;
    std::string text;
};

// The lines of a model text after the two objective edits, with the positions
// of the lines every key's rewrite needs. Built once per model.
class ModelText {
public:
    // Fails (error.kind != None) when the header has no "max_feature_idx=" line
    // to insert the objective line before.
    ModelText(std::string_view text, FoldError& error);

    // The text with `scores[i]` added to the leaves of tree i, for every i.
    // The last tree block ends at the next "Tree=" line or, for the last tree of
    // the text, at the "end of trees" line.
    std::string fold(const std::vector<double>& scores, FoldError& error) const;

private:
    std::vector<std::string> lines_;
    std::ptrdiff_t tree_sizes_k_ = -1;
    std::ptrdiff_t end_of_trees_k_ = -1;
    std::vector<std::size_t> tree_ks_, leaf_value_ks_, shrinkage_ks_;
};

}  // namespace pv::model
