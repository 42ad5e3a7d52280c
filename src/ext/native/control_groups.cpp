// The folders of a process's control group (control_groups.hpp).
#include "native/control_groups.hpp"

#include <sstream>

namespace pv::cgroups {

std::vector<std::string> group_folders(const std::string& root, const std::string& path) {
    std::vector<std::string> parts;
    std::istringstream in(path);
    for (std::string part; std::getline(in, part, '/');) {
        if (part.empty() || part == ".") continue;
        if (part == "..") return {root};
        parts.push_back(part);
    }
    std::vector<std::string> out;
    for (std::size_t n = parts.size(); n > 0; --n) {
        std::string d = root;
        for (std::size_t i = 0; i < n; ++i) d += "/" + parts[i];
        out.push_back(std::move(d));
    }
    out.push_back(root);
    return out;
}

bool names_controller(const std::string& controllers, const std::string& controller) {
    std::istringstream names(controllers);
    for (std::string name; std::getline(names, name, ',');)
        if (name == controller) return true;
    return false;
}

}  // namespace pv::cgroups
