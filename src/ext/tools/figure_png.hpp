// The PNG writer of a figure, which the shared writer (`tools.save_data`) uses
// for every figure drawn with Agg.
#pragma once

#include "py/api.hpp"

namespace pv::tools {

// Writes `figure` as a PNG file at `path` (whole, through the shared file
// writing): drawn by Matplotlib as savefig draws it at `dpi` with a tight
// bounding box, its canvas's pixels encoded here, with the text and
// resolution chunks savefig's PNG carries. Returns false, having done
// nothing, when the figure's canvas does not draw with Agg; the caller then
// saves through savefig.
bool save_png_figure(py::handle figure, py::handle path, int dpi);

// A new Agg canvas for `figure` (made its canvas), drawing the same pixels
// as FigureCanvasAgg: where the white background fills the whole canvas, its
// bytes are set white in one pass rather than cleared and then filled, and
// fills of opaque white over pixels already opaque white are left out.
py::object white_first_canvas(py::handle figure);

// While it lives, the tight box of `figure` (saved by this thread) is
// measured without the layout pass savefig draws first: for a figure whose every extent its measuring
// brings up to date by itself (no layout engine, no axes locator, no
// legend placed "best", nothing positioned from a drawn extent), such as
// the model performance sheet, the box is the same and a full traversal of
// the figure is saved. `renderer` holds the one-pixel renderer it is measured
// on from one figure to the next (empty at first): Matplotlib keeps the
// extents of texts per renderer, so the texts a figure shares with the last
// one are not measured again.
class MeasuredLayout {
public:
    MeasuredLayout(py::handle figure, py::object& renderer);
    MeasuredLayout(const MeasuredLayout&) = delete;
    MeasuredLayout& operator=(const MeasuredLayout&) = delete;
    ~MeasuredLayout();

private:
    PyObject* figure_;
    py::object* renderer_;
};

}  // namespace pv::tools
