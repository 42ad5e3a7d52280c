// Parameter dictionaries checked at the door.
//
// Every parameter dictionary the system reads has one schema: its keys in the
// order they are read, each with a rule (type, allowed values or range), its
// relations to other keys, and the texts of the user's reference
// (docs/parameters.md is generated from these tables by tools/param_docs.py
// and a test keeps the two equal). An entry point binds its dictionary into a
// named struct before any work starts; its body then reads fields by name.
//
//     struct SamplerParams { py::object recency_method, min_time, date; };
//     const pv::schema::Schema<SamplerParams> kSampler{
//         "sampler_params", "sampler.sample_data",
//         {{{"recency_method", choice({"linear", "exponential"}, OrFalse,
//                                     "only support linear and exponential"),
//            {.meaning = "...", .example = "`\"linear\"`"}}, &SamplerParams::recency_method},
//          {{"min_time", number("a number of seconds"), {.meaning = "..."}}, &SamplerParams::min_time},
//          {{"date", run_date(), {.hidden = true}}, &SamplerParams::date}}};
//     const SamplerParams p = kSampler.bind(params);   // raises before any work
//
// What binding guarantees:
// - Keys are read in the declared order with the dictionary's own lookup, so a
//   missing key is the dictionary's own KeyError naming the first missing key;
//   a PEP 678 note names the dictionary and the key.
// - Then each value is checked in the same order, then the relations. A wrong
//   type raises TypeError, a wrong value ValueError, both with the text
//   `<dict>["<key>"] must be <what>, got <repr of the value>`; choices list the
//   allowed values. Where the system has a fixed text for a refused value
//   ("only support any and all"), the rule keeps that text and adds the note
//   `<dict>["<key>"] = <repr of the value>`.
// - Values are bound as given (the same Python objects), with two exceptions: a
//   whole number (a count, a step, a day number) is bound as the Python int it
//   holds (py/whole.hpp), so np.int64(3) and 3.0 give what 3 gives, and a path
//   is bound as its text (pathlib.Path("/data") as "/data"). A rule
//   that converts has a `take`; lists, pairs, nested dictionaries and false
//   values pass their items' conversion on (a new container only when an item
//   changed), and a relation binds a key it checks with `Values::take`.
// - A missing key in a dictionary that holds a key of no schema (a misspelt
//   one) gets a note naming that key and the closest missing one.
// - Before any rule, every value of the dictionary (its keys beyond the
//   schema's too) is held to a nesting bound: lists, tuples, sets and
//   dictionaries within each other at most kMaxNesting deep (no parameter
//   comes near it). A deeper value, or one that holds itself, is a ValueError
//   naming the key, instead of a RecursionError (or a task that cannot be
//   pickled) far from it.
//
// Nested dictionaries (a feed of data_params["feeds"], the feature selector)
// are schemas of their own, read through `mapping(...)` or `list_of(mapping(...))`
// with their place in the messages (`data_params["feeds"][1]["market"]`).
// Every schema registers itself when it is constructed (static objects), so the
// module's private `_parameter_schemas()` lists them for the reference and tests.
#pragma once

#include "py/api.hpp"
#include "py/whole.hpp"

#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace pv::schema {

// The deepest nesting of containers a parameter's value may have.
inline constexpr int kMaxNesting = 100;

// The place of a value, as the caller would write it to reach the value.
class Path {
public:
    explicit Path(std::string root) : text_(std::move(root)) {}
    Path key(const std::string& k) const { return Path(text_ + "[\"" + k + "\"]"); }
    Path key(py::handle k) const;  // [repr(k)]
    Path index(std::size_t i) const { return Path(text_ + "[" + std::to_string(i) + "]"); }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

// Whether `v` is a dictionary: a dict or a collections.abc.Mapping (not any
// object that answers v[key], such as a NumPy scalar or an array).
bool is_mapping(py::handle v);

// repr(value), shortened past `limit` characters (0: never, for paths).
std::string shown(py::handle value, std::size_t limit = 80);

// Raises `type` with "<at> must be <must>, got <repr of got>" (and " (<hint>)").
[[noreturn]] void fail(PyObject* type, const Path& at, const std::string& must, py::handle got,
                       const std::string& hint = "");
// Raises `type` with a fixed text and a PEP 678 note.
[[noreturn]] void fail_noted(PyObject* type, const std::string& text, const std::string& note);
// Adds a PEP 678 note to the exception an error_already_set carries (when it
// takes notes), so the original type and text travel on.
void add_note(const py::error_already_set& e, const std::string& note);

// ---------------------------------------------------------------- rules

using CheckFn = std::function<void(const Path&, py::handle)>;
// The value to bind in place of a value its rule's check accepted.
using TakeFn = std::function<py::object(const Path&, py::handle)>;

struct Rule {
    std::string type;     // the reference's "type" column ("whole number", "list of text")
    std::string allowed;  // the reference's "allowed values" column
    CheckFn check;        // raises on a value it refuses; empty: any value
    TakeFn take = nullptr;  // converts a value `check` accepted; empty: the value as given

    // check(at, v), and the value bound in its place.
    py::object taken(const Path& at, py::handle v) const;
};

// A numeric range; a bound that is infinite is no bound. NaN is never in range,
// and neither is an infinity unless `infinite_ok` (a limit that may be open on
// one side, a threshold that may never trigger).
struct Range {
    double lo = -std::numeric_limits<double>::infinity();
    double hi = std::numeric_limits<double>::infinity();
    bool lo_open = false, hi_open = false;
    bool infinite_ok = false;
};

enum FalseValue { NoFalse, OrFalse };  // whether a false value (None, "", False, 0) is accepted too

// The native integer a whole number becomes: it must fit it.
using Width = pv::whole_numbers::Width;

Rule any(std::string type, std::string allowed = "any");
// taken by its truth: bool, a number or None; a text such as "False" and
// anything else is a TypeError, NaN a ValueError (what every flag refuses:
// ops::flag_refusal)
Rule flag();
// A text. What the system does with it decides what it may hold: a name it
// compares with its own, writes into a record or hands on as UTF-8 (Utf8)
// refuses a text without a UTF-8 form (a lone surrogate, as Python decodes
// bytes that are not UTF-8) naming the key; a name of a file or folder
// (FileName: a source folder, a symbol of the bar files) is taken as the file
// system takes it (os.fsencode), refusing only what no file name holds.
enum class Encoding { Utf8, FileName };
Rule text(std::string must = "a text", Encoding e = Encoding::Utf8, std::string instead = "write it as UTF-8 text");
// The check of a text value at `at` by `e` (the rules above use it): nothing for
// a text the encoding holds, else the ValueError naming `at`, saying `instead`.
void check_encoding(const Path& at, py::handle text, Encoding e, const std::string& instead = "write it as UTF-8 text");
// A path: a text, or an os.PathLike whose os.fspath is a text (pathlib.Path).
// Bound as that text, so that the joins downstream ("+", f-strings) read a
// pathlib.Path as they read its text; a bytes path is refused (it joins with
// no text). A path is taken as the file system takes it (os.fsencode), so a
// folder whose name is not UTF-8 is read like any other.
Rule path(std::string must = "a path (a text or an os.PathLike such as pathlib.Path)");
// One of `values` (texts); with OrFalse any false value too. A refused value
// raises ValueError listing the allowed values, or `only_support` (a fixed text)
// with a note naming the key and the value.
Rule choice(std::vector<std::string> values, FalseValue f = NoFalse, std::string only_support = "");
// A real number (int, float or a NumPy number, not bool) within `r`; `must`
// says what it is ("a number of seconds"), the range is added to the message
// ("finite" too, for an infinity where it is not in range). An int NumPy holds
// in no native type (2**64 and beyond) is refused too: NumPy's arithmetic
// would fail on it far from the key.
Rule number(std::string must = "a number", Range r = {});
// A quantile level: a number in [0, 1] (or the narrower `r`). A percent in
// its place (80) is refused with the fraction it meant ("a percent? write 0.8").
Rule quantile(std::string must = "a quantile level", Range r = {.lo = 0, .hi = 1});
// A whole number (an integer, or a float with a whole value) within `r` that
// fits the native integer `w` it becomes; bound as that Python int.
Rule whole(std::string must = "a whole number", Range r = {}, Width w = Width::Int64);
// A list whose items each pass `item` (tuples too when `tuple_ok`).
Rule list_of(Rule item, std::string must = "a list", bool tuple_ok = false);
// A list or tuple of two items that pass `item`, lower <= upper when `ordered`.
Rule pair(Rule item, std::string must = "two numbers [lower, upper]", bool ordered = true);
// As pair(), with lower < upper: limits that must leave room between them.
Rule strict_pair(Rule item, std::string must = "two numbers [lower, upper]");
// A false value, or a value that passes `r`. A false value is any value that
// tests false (None, False, 0, 0.0, -0.0, "", an empty list, tuple or
// dictionary), taken as "none" as the caller's own truth test would take it; a
// value without a truth of its own (an array, a Series, pd.NA) is no false
// value and is checked by `r`.
Rule or_false(Rule r);
struct Dict;
// A nested dictionary read through its own schema.
Rule mapping(const Dict& d);
// Anything else: the caller's own check (its type and allowed texts for the reference).
Rule custom(std::string type, std::string allowed, CheckFn check);

// Whether a value a caller may write as a false value for "none" is false. A
// value without a truth of its own (`ops::without_truth`) is refused
// (TypeError) as not `must`.
bool is_false(const Path& at, py::handle v, const std::string& must);

// A flag read outside a dictionary's schema (a function's argument, a
// constructor's field, a key read before its dictionary is checked) goes
// through ops::flag_truth (py/ops.hpp), which refuses a text, NaN and a value
// without a truth of its own by the same text, and takes any other value by
// its truth.

// The texts of a key in the user's reference.
struct Doc {
    std::string meaning;       // one line
    std::string type;          // overrides the rule's type text when given
    std::string allowed;       // overrides the rule's allowed text when given
    std::string example;       // as it appears in the reference, markdown included
    bool hidden = false;       // a key the pipeline adds ("date"): checked, not listed
};

struct Key {
    std::string name;
    Rule rule;
    Doc doc;
};

class Values;

// A relation between keys, checked after every key passed its own rule. A
// relation of the dataset run is checked only when the run reads the
// dictionary at its door: it refuses what the stage alone may do (a selection
// that keeps no feature) but leaves a run without rows.
struct Relation {
    std::string text;  // what it requires, one line for the reference
    std::function<void(const Path& at, Values&)> check;
    bool run_only = false;
    // A key beyond the schema's that the relation takes (a LightGBM parameter
    // in training_sub_params): never named as a misspelt key.
    std::function<bool(py::handle key)> takes_key = nullptr;
};

// A dictionary's schema. `id` is its name in messages (the root of every path
// when read at the top) and in the reference; `reader` says who reads it.
struct Dict {
    Dict(std::string id, std::string reader, std::vector<Key> keys, std::vector<Relation> relations = {});
    Dict(const Dict&) = delete;
    Dict& operator=(const Dict&) = delete;

    // Reads and checks a dictionary found at `at`.
    Values read(py::handle d, const Path& at) const;
    Values read(py::handle d) const;
    // As read(d), with the relations of the dataset run too.
    Values read_for_run(py::handle d) const;

    std::string id, reader;
    std::vector<Key> keys;
    std::vector<Relation> relations;
};

// The values of a dictionary as read, by key name.
class Values {
public:
    Values(const Dict* d, std::vector<py::object> v, py::object source)
        : d_(d), v_(std::move(v)), source_(std::move(source)) {}
    py::handle operator[](const std::string& key) const;
    const py::object& at(std::size_t i) const { return v_[i]; }
    // Checks the value of `key` (found at `at`) by `r` and binds what `r` takes:
    // a relation's check of a key it alone reads.
    void take(const Path& at, const std::string& key, const Rule& r);
    // Whether a value was bound in place of the caller's.
    bool changed() const;
    // The dictionary read, for a relation about the keys beyond the schema's.
    const py::object& source() const { return source_; }

private:
    friend struct Dict;
    const Dict* d_;
    std::vector<py::object> v_;
    py::object source_;
    bool changed_ = false;
};

// A schema that binds into the named struct S, one py::object member per key.
template <class S>
class Schema {
public:
    struct Field {
        Key key;
        py::object S::*member;
    };

    Schema(std::string id, std::string reader, std::vector<Field> fields, std::vector<Relation> relations = {})
        : members_(members_of(fields)), dict_(std::move(id), std::move(reader), keys_of(fields), std::move(relations)) {}

    S bind(py::handle d) const { return assign(dict_.read(d)); }
    S bind(py::handle d, const Path& at) const { return assign(dict_.read(d, at)); }
    const Dict& dict() const { return dict_; }

private:
    S assign(const Values& v) const {
        S s{};
        for (std::size_t i = 0; i < members_.size(); ++i) s.*members_[i] = v.at(i);
        return s;
    }
    static std::vector<py::object S::*> members_of(const std::vector<Field>& f) {
        std::vector<py::object S::*> m;
        for (const Field& x : f) m.push_back(x.member);
        return m;
    }
    static std::vector<Key> keys_of(std::vector<Field>& f) {
        std::vector<Key> k;
        for (Field& x : f) k.push_back(std::move(x.key));
        return k;
    }
    std::vector<py::object S::*> members_;
    Dict dict_;
};

// Every schema constructed so far, in construction order; the one of an id, or nullptr.
const std::vector<const Dict*>& all();
const Dict* find(const std::string& id);

// The schemas as Python data, for the reference generator and tests:
// [{"id", "reader", "keys": [{"key", "type", "meaning", "allowed", "example"}],
//   "relations": [text, ...]}, ...].
py::object describe(const pv::Args<0>&);

}  // namespace pv::schema
