// The model directory a model name gives inside output_dir, and the check of
// every door that writes one.
#include "py/model_dir.hpp"
#include "py/schema.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace pv::model_dirs {

using namespace pv::ops;

namespace {

// A path as its components, read the way the file system reads the text
// (lexically, no link followed): "." and empty components dropped, each ".."
// taking back the component before it; a ".." at the start of a relative path
// is kept, one at the root dropped.
struct LexicalPath {
    bool absolute = false;
    std::vector<std::string> parts;

    explicit LexicalPath(const std::string& path) : absolute(!path.empty() && path.front() == '/') {
        std::size_t at = 0;
        while (at <= path.size()) {
            std::size_t end = path.find('/', at);
            if (end == std::string::npos) end = path.size();
            std::string part = path.substr(at, end - at);
            at = end + 1;
            if (part.empty() || part == ".") continue;
            if (part == "..") {
                if (!parts.empty() && parts.back() != "..") parts.pop_back();
                else if (!absolute) parts.push_back(part);
                continue;
            }
            parts.push_back(std::move(part));
        }
    }

    std::string text() const {
        std::string out = absolute ? "/" : "";
        for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
        return out.empty() ? "." : out;
    }

    // Whether this path lies strictly below `folder`.
    bool below(const LexicalPath& folder) const {
        if (absolute != folder.absolute || parts.size() <= folder.parts.size()) return false;
        if (!std::equal(folder.parts.begin(), folder.parts.end(), parts.begin())) return false;
        return parts[folder.parts.size()] != "..";
    }
};

// A text as bytes the lexical reading can walk, whatever it holds (lone
// surrogates of undecodable file names included).
std::string path_bytes(py::handle text) {
    return py::bytes(text.attr("encode")("utf-8", "surrogatepass")).cast<std::string>();
}

}  // namespace

void check_model_name(py::handle output_dir, py::handle model_name, const char* function) {
    // a folder given as None or a number would be joined as its text ("None/m")
    pv::schema::path().check(pv::schema::Path(std::string(function) + ": output_dir"), output_dir);
    // the model directory is joined as text, as every writer of the directory joins it
    py::str folder = text(fspath_text(output_dir));
    py::str name = text(model_name);
    // LightGBM takes the paths of the model texts it writes as UTF-8, so a
    // folder whose name has no UTF-8 form would stop the summary after the
    // whole training, its directory left "being written": refused before any work
    const std::string why = "LightGBM writes the model directory's model texts under UTF-8 paths; give ";
    std::string form;
    if (!utf8_form(folder, form))
        refuse_no_utf8(std::string(function) + ": output_dir", folder, why + "an output_dir whose path is UTF-8 text");
    if (!utf8_form(name, form))
        refuse_no_utf8(std::string(function) + ": model_name", name, why + "the model a name of UTF-8 text");
    py::str joined = steal(PyUnicode_Concat(folder.ptr(), py::str("/").ptr()));
    py::str root = steal(PyUnicode_Concat(joined.ptr(), name.ptr()));
    const LexicalPath inside(path_bytes(joined)), model_dir(path_bytes(root));
    if (model_dir.below(inside)) return;
    std::string where = model_dir.parts == inside.parts && model_dir.absolute == inside.absolute
                            ? std::string("output_dir itself")
                            : py::repr(py::bytes(model_dir.text()).attr("decode")("utf-8", "surrogatepass"))
                                      .cast<std::string>() +
                                  ", outside output_dir";
    PyErr_Format(PyExc_ValueError,
                 "%s: model_name is %R, which names no folder of its own inside output_dir: the model directory %R "
                 "would be %s; give the model a name that stays inside output_dir",
                 function, model_name.ptr(), root.ptr(), where.c_str());
    throw py::error_already_set();
}

}  // namespace pv::model_dirs
