// Checks that run once at import, after the definition blocks: a declaration
// that disagrees with the signature table fails the import loudly instead of
// misbehaving at the first call. Registered from static initialisers.
#pragma once

namespace pv {

using ImportCheckFn = void (*)();

struct ImportCheck {
    ImportCheck(const char* what, ImportCheckFn check);
};

// Runs every registered check in registration order (raises on the first failure).
void run_import_checks();

}  // namespace pv
