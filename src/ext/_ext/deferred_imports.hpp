// Libraries the module binds by name but loads at their first use: LightGBM,
// Matplotlib's pyplot and SciPy's optimiser cost about a second and 150 MB a
// process, which every dataset worker and every caller before its first model
// would otherwise pay. Each is bound as a stand-in that imports the library
// when it is first touched (an attribute, a call, an isinstance check), then
// puts the library itself in its place in the namespaces that held it. A
// library already imported when the module binds is bound as itself.
#pragma once

#include "_ext/outline.hpp"

namespace pv::module_body {

// Binds a DeferredImport or DeferredImportFrom step in the root namespace. A
// library that cannot be found fails the import as importing it would.
void bind_deferred(const Entry& e);

}  // namespace pv::module_body
