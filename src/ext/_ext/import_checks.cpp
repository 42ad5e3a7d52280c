#include "_ext/import_checks.hpp"

#include <vector>

namespace pv {

namespace {
std::vector<ImportCheckFn>& checks() {
    static std::vector<ImportCheckFn> all;
    return all;
}
}  // namespace

ImportCheck::ImportCheck(const char*, ImportCheckFn check) { checks().push_back(check); }

void run_import_checks() {
    for (ImportCheckFn check : checks()) check();
}

}  // namespace pv
