// Checks that run once at import: a declaration that disagrees with its
// outline fails the import loudly instead of misbehaving at the first call.
// Every such check (the declarations, the feature families) is
// registered here from a static initialiser and run by the module body; the
// rule itself is a Python-free function beside its data, testable on its own.
#pragma once

namespace pv {

using ImportCheckFn = void (*)();

// When a check runs: before the definition blocks bind anything (it reads only
// what static initialisers registered), or after them (it reads the classes
// and functions they made).
enum class ImportPhase { BeforeBlocks, AfterBlocks };

struct ImportCheck {
    ImportCheck(const char* what, ImportCheckFn check, ImportPhase phase = ImportPhase::AfterBlocks);
};

// Runs the checks of one phase in registration order (raises on the first failure).
void run_import_checks(ImportPhase phase);

}  // namespace pv
