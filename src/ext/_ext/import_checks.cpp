/*
 * Keeps the import checks that static initialisers register and runs those of the requested phase.
 */
#include "_ext/import_checks.hpp"

#include <utility>
#include <vector>

namespace pv {

namespace {
// The list is built on first use, because registrations in other source files may run before this
// file's own statics exist.
std::vector<std::pair<ImportPhase, ImportCheckFn>>& checks() {
    static std::vector<std::pair<ImportPhase, ImportCheckFn>> all;
    return all;
}
}  // namespace

ImportCheck::ImportCheck(const char*, ImportCheckFn check, ImportPhase phase) { checks().emplace_back(phase, check); }

void run_import_checks(ImportPhase phase) {
    for (const auto& [when, check] : checks()) {
        if (when == phase) check();
    }
}

}  // namespace pv
