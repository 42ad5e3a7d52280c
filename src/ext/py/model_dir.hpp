// The model directory of a run is output_dir + "/" + model_name, joined as
// text by every writer of it (the training run's dump, the summary, the
// dataset half's records). Its name must give it a folder of its own inside
// output_dir.
#pragma once

#include "py/ops.hpp"

namespace pv::model_dirs {

// The model directory, read lexically ("." and ".." resolved, no link
// followed), must lie below output_dir. An empty name, ".", "sub/.." or
// "../escaped" would make output_dir itself, or a folder beside or above it,
// the model directory. An output_dir that is no path (None, bytes) is a
// TypeError naming it; a model name is joined by its text form. Refused with
// a ValueError naming the argument of
// `function` and where the model directory would be, before anything is
// written; a name with folders that stays inside ("a/b") is taken. An
// output_dir or a model name without a UTF-8 form (a lone surrogate, as Python
// decodes a folder name that is not UTF-8) is a ValueError naming it: LightGBM
// writes the model texts under UTF-8 paths.
void check_model_name(py::handle output_dir, py::handle model_name, const char* function);

}  // namespace pv::model_dirs
