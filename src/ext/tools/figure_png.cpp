// The PNG file of a figure. Matplotlib draws the figure into its Agg canvas
// exactly as savefig does for a PNG (same resolution, same tight bounding box,
// same background: the same pixels), and the canvas's pixels are encoded here rather than by
// Pillow: a performance sheet is about 100 million pixels, and Pillow spends
// longer filtering and deflating them (on one thread, holding a second copy)
// than Matplotlib spends drawing. The pixels in the file are the ones Pillow
// would have written; the file's bytes differ (its filters and deflate blocks
// are chosen here).
#include "tools/figure_png.hpp"
#include "tools/native/png.hpp"
#include "native/parallel.hpp"
#include "py/errors.hpp"
#include "py/ops.hpp"
#include "tools/files.hpp"

#include <stdexcept>
#include <string>

namespace pv::tools {
namespace {

// Sets an attribute for the life of the object, as savefig sets the figure's
// resolution and the canvas's saving state while it draws.
class Setting {
public:
    Setting(py::handle owner, const char* name, py::object value)
        : owner_(py::reinterpret_borrow<py::object>(owner)), name_(name), old_(owner.attr(name)) {
        owner_.attr(name_) = std::move(value);
    }
    Setting(const Setting&) = delete;
    Setting& operator=(const Setting&) = delete;
    ~Setting() {
        try {
            owner_.attr(name_) = old_;
        } catch (py::error_already_set& e) {
            pv::errors::set_aside(e, name_);
        }
    }

private:
    py::object owner_;
    const char* name_;
    py::object old_;
};

// The box that savefig's "tight" crops the figure to, computed as savefig
// computes it (the figure's layout drawn at the saving resolution with drawing
// itself switched off, then its tight box padded by savefig.pad_inches) but on
// a renderer of one pixel: savefig lays the figure out on a renderer the size
// of the whole figure, which for a performance sheet means allocating and
// clearing 620 MB that nothing is drawn into. Text is measured by the
// resolution, not the canvas size, so the box is the same. None when a layout
// engine or an axes locator takes part (savefig's own pass then settles the
// layout).
// The figure whose tight box is measured without the layout pass, and where
// its renderer is kept (MeasuredLayout).
PyObject* measured_figure = nullptr;
py::object* measured_renderer = nullptr;

py::object tight_box(py::handle figure, int dpi) {
    if (!figure.attr("get_layout_engine")().is_none()) return py::none();
    for (py::handle ax : figure.attr("axes"))
        if (!ax.attr("get_axes_locator")().is_none()) return py::none();
    py::object renderer_type = py::module_::import("matplotlib.backends.backend_agg").attr("RendererAgg");
    Setting resolution(figure, "dpi", py::int_(dpi));
    Setting saving(figure.attr("canvas"), "_is_saving", py::bool_(true));
    py::object pad = py::module_::import("matplotlib").attr("rcParams")["savefig.pad_inches"];
    if (figure.ptr() == measured_figure) {
        py::object& kept = *measured_renderer;
        if (!kept || !pv::ops::equals(kept.attr("dpi"), py::int_(dpi))) kept = renderer_type(1, 1, dpi);
        return figure.attr("get_tightbbox")(kept).attr("padded")(pad, pad);
    }
    py::object renderer = renderer_type(1, 1, dpi);
    py::object disabled = renderer.attr("_draw_disabled")();
    disabled.attr("__enter__")();
    try {
        figure.attr("draw")(renderer);
    } catch (...) {
        disabled.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    disabled.attr("__exit__")(py::none(), py::none(), py::none());
    return figure.attr("get_tightbbox")(renderer).attr("padded")(pad, pad);
}

}  // namespace

MeasuredLayout::MeasuredLayout(py::handle figure, py::object& renderer)
    : figure_(measured_figure), renderer_(measured_renderer) {
    measured_figure = figure.ptr();
    measured_renderer = &renderer;
}
MeasuredLayout::~MeasuredLayout() {
    measured_figure = figure_;
    measured_renderer = renderer_;
}

bool save_png_figure(py::handle figure, py::handle path, int dpi) {
    if (!pv::errors::has_attr(figure, "canvas") || !pv::errors::has_attr(figure, "savefig")) return false;
    py::object canvas = figure.attr("canvas");
    py::object agg = py::module_::import("matplotlib.backends.backend_agg").attr("FigureCanvasAgg");
    if (!py::isinstance(canvas, agg)) return false;

    // The canvas keeps the renderer it drew into; what it hands the file
    // object is that renderer's buffer, so a sink that drops it saves a copy
    // of the whole canvas.
    py::object builtins = py::module_::import("builtins");
    py::object box = tight_box(figure, dpi);
    if (box.is_none()) box = py::str("tight");
    py::object sink = builtins.attr("open")(py::module_::import("os").attr("devnull"), "wb");
    try {
        figure.attr("savefig")(sink, py::arg("format") = "rgba", py::arg("dpi") = dpi, py::arg("bbox_inches") = box);
    } catch (...) {
        sink.attr("close")();
        throw;
    }
    sink.attr("close")();
    py::object pixels = canvas.attr("renderer").attr("buffer_rgba")();
    py::buffer_info view = py::buffer(pixels).request();
    if (view.ndim != 3 || view.shape[2] != 4 || view.itemsize != 1 || view.strides[2] != 1 || view.strides[1] != 4 ||
        view.shape[0] > 0x7fffffff || view.shape[1] > 0x7fffffff)
        throw py::value_error("the canvas of the figure for " + py::str(path).cast<std::string>() +
                              " holds no RGBA rows");

    pv::png::Options options;
    options.dpi = dpi;
    options.text.emplace_back("Software", "Matplotlib version" +
                                              py::str(py::module_::import("matplotlib").attr("__version__"))
                                                  .cast<std::string>() +
                                              ", https://matplotlib.org/");
    options.threads = pv::default_threads();
    std::string file;
    try {
        py::gil_scoped_release released;
        file = pv::png::encode_rgba(static_cast<const std::uint8_t*>(view.ptr),
                                    static_cast<std::uint32_t>(view.shape[1]),
                                    static_cast<std::uint32_t>(view.shape[0]), view.strides[0], options);
    } catch (const std::invalid_argument& e) {
        throw py::value_error(std::string(e.what()) + ": " + py::str(path).cast<std::string>());
    }
    pv::files::write_whole(path, [&](py::handle tmp) {
        py::object f = builtins.attr("open")(tmp, "wb");
        try {
            f.attr("write")(py::bytes(file));
        } catch (...) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
    }, true);
    return true;
}

}  // namespace pv::tools
