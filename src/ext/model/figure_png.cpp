// The PNG file of a figure. Matplotlib draws the figure into its Agg canvas
// exactly as savefig does for a PNG (same resolution, same tight bounding box,
// same background), and the canvas's pixels are encoded here rather than by
// Pillow: a performance sheet is about 100 million pixels, and Pillow spends
// longer filtering and deflating them (on one thread, holding a second copy)
// than Matplotlib spends drawing. The pixels in the file are the ones Pillow
// would have written; the file's bytes differ (its filters and deflate blocks
// are chosen here).
#include "model/figure_png.hpp"
#include "model/store_text.hpp"
#include "model/native/png.hpp"
#include "native/parallel.hpp"
#include "tools/files.hpp"

#include <stdexcept>
#include <string>

namespace pv::model {

bool save_png_figure(py::handle figure, py::handle path, int dpi, int level) {
    if (!py::hasattr(figure, "canvas") || !py::hasattr(figure, "savefig")) return false;
    py::object canvas = figure.attr("canvas");
    py::object agg = py::module_::import("matplotlib.backends.backend_agg").attr("FigureCanvasAgg");
    if (!py::isinstance(canvas, agg)) return false;

    // The canvas keeps the renderer it drew into; what it hands the file
    // object is that renderer's buffer, so a sink that drops it saves a copy
    // of the whole canvas.
    py::object builtins = py::module_::import("builtins");
    py::object sink = builtins.attr("open")(os().attr("devnull"), "wb");
    try {
        figure.attr("savefig")(sink, py::arg("format") = "rgba", py::arg("dpi") = dpi,
                               py::arg("bbox_inches") = "tight");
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
    options.level = level;
    options.dpi = dpi;
    options.text.emplace_back("Software", "Matplotlib version" +
                                              py::str(py::module_::import("matplotlib").attr("__version__"))
                                                  .cast<std::string>() +
                                              ", https://matplotlib.org/");
    options.threads = pv::default_threads();
    std::string file;
    try {
        py::gil_scoped_release released;
        file = pv::png::encode_rgba(static_cast<const std::uint8_t*>(view.ptr), static_cast<std::uint32_t>(view.shape[1]),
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

}  // namespace pv::model
