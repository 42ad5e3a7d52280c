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

#include <algorithm>
#include <cmath>
#include <cstring>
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
// its renderer is kept (MeasuredLayout): the thread's own, since a guard
// names a figure that only the thread drawing it saves.
thread_local PyObject* measured_figure = nullptr;
thread_local py::object* measured_renderer = nullptr;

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

// Whether drawing the figure's background patch covers every pixel of the
// renderer wholly with opaque white: a visible, edgeless, unhatched,
// unclipped, unfiltered white rectangle reaching past every side of the
// canvas. Agg then leaves each pixel at 0xFFFFFFFF whatever the canvas held,
// so clearing the canvas and filling the patch over it is the same as
// setting every byte to 0xFF.
bool background_covers_white(py::handle patch, py::handle renderer) {
    using pv::ops::truth;
    if (!truth(patch.attr("get_visible")())) return false;
    if (!patch.attr("get_hatch")().is_none() || !patch.attr("get_sketch_params")().is_none() ||
        !patch.attr("get_agg_filter")().is_none() || truth(patch.attr("get_path_effects")()))
        return false;
    if (truth(patch.attr("get_clip_on")()) &&
        (!patch.attr("get_clip_box")().is_none() || !patch.attr("get_clip_path")().is_none()))
        return false;
    if (patch.attr("get_linewidth")().cast<double>() != 0.0) return false;
    py::object alpha = patch.attr("get_alpha")();
    if (!alpha.is_none() && alpha.cast<double>() != 1.0) return false;
    py::tuple face = py::tuple(patch.attr("get_facecolor")());
    if (py::len(face) != 4) return false;
    for (py::handle c : face)
        if (c.cast<double>() != 1.0) return false;
    py::object path_type = py::module_::import("matplotlib.path").attr("Path");
    if (!patch.attr("get_path")().is(path_type.attr("unit_rectangle")())) return false;
    py::object trans = patch.attr("get_transform")();
    if (!truth(trans.attr("is_affine"))) return false;
    // the unit square's corners under an affine map without rotation or shear
    py::object m = trans.attr("get_matrix")();
    auto at = [&](int r, int c) { return m.attr("__getitem__")(py::make_tuple(r, c)).cast<double>(); };
    if (at(0, 1) != 0.0 || at(1, 0) != 0.0) return false;
    const double xa = at(0, 2), xb = at(0, 0) + at(0, 2), ya = at(1, 2), yb = at(1, 1) + at(1, 2);
    const double width = renderer.attr("width").cast<double>(), height = renderer.attr("height").cast<double>();
    return std::min(xa, xb) <= 0.0 && std::max(xa, xb) >= width && std::min(ya, yb) <= 0.0 &&
           std::max(ya, yb) >= height;
}

// Whether every byte of the pixels of columns [x0, x1) of rows [y0, y1) is 0xFF.
bool all_white(const py::buffer_info& view, py::ssize_t x0, py::ssize_t y0, py::ssize_t x1, py::ssize_t y1) {
    const auto* rows = static_cast<const std::uint8_t*>(view.ptr);
    const auto bytes = static_cast<std::size_t>(x1 - x0) * 4;
    for (py::ssize_t y = y0; y < y1; ++y) {
        const std::uint8_t* p = rows + y * view.strides[0] + x0 * 4;
        std::size_t i = 0;
        for (; i + 8 <= bytes; i += 8) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            if (w != ~std::uint64_t{0}) return false;
        }
        for (; i < bytes; ++i)
            if (p[i] != 0xFF) return false;
    }
    return true;
}

// A subclass of the class of that name in Matplotlib's Agg backend, of the
// module's own (savefig passes such a canvas its settings as they are).
py::object agg_subclass(const char* name) {
    py::object base = py::module_::import("matplotlib.backends.backend_agg").attr(name);
    py::dict body;
    body["__module__"] = py::str("parvane");
    return py::module_::import("builtins").attr("type")(name, py::make_tuple(base), body);
}

// RendererAgg.draw_path, leaving out a fill of opaque white without an edge
// or hatch over pixels that are all opaque white already (such as the
// background of each axes): Agg would leave every one of them as it is.
py::object draw_path_unless_white(py::object renderer, py::object gc, py::object path, py::object transform,
                                  py::object face) {
    using pv::ops::truth;
    py::object agg = py::module_::import("matplotlib.backends.backend_agg").attr("RendererAgg");
    auto opaque_white = [&] {
        if (face.is_none() || gc.attr("get_linewidth")().cast<double>() != 0.0 ||
            !gc.attr("get_hatch")().is_none() || !gc.attr("get_sketch_params")().is_none())
            return false;
        py::tuple rgba = py::tuple(face);
        if (py::len(rgba) != 3 && py::len(rgba) != 4) return false;
        for (std::size_t i = 0; i < 3; ++i)
            if (rgba[i].cast<double>() != 1.0) return false;
        if (py::len(rgba) == 3 || truth(gc.attr("get_forced_alpha")()))
            return gc.attr("get_alpha")().cast<double>() == 1.0;
        return rgba[3].cast<double>() == 1.0;
    };
    if (opaque_white()) {
        py::tuple box = py::tuple(path.attr("get_extents")(transform).attr("extents"));
        const double x0 = box[0].cast<double>(), y0 = box[1].cast<double>(), x1 = box[2].cast<double>(),
                     y1 = box[3].cast<double>();
        py::object pixels = renderer.attr("buffer_rgba")();
        py::buffer_info view = py::buffer(pixels).request();
        const double height = renderer.attr("height").cast<double>();
        if (std::isfinite(x0) && std::isfinite(y0) && std::isfinite(x1) && std::isfinite(y1) && view.ndim == 3 &&
            view.shape[2] == 4 && view.strides[1] == 4 && view.strides[2] == 1 &&
            static_cast<double>(view.shape[0]) == height) {
            // the pixels the fill can reach (Agg rows run downwards), with a
            // margin for snapping and antialiasing
            auto clamp = [](double v, py::ssize_t hi) {
                return static_cast<py::ssize_t>(std::clamp(v, 0.0, static_cast<double>(hi)));
            };
            const py::ssize_t c0 = clamp(std::floor(x0) - 2, view.shape[1]), c1 = clamp(std::ceil(x1) + 2, view.shape[1]);
            const py::ssize_t r0 = clamp(std::floor(height - y1) - 2, view.shape[0]),
                              r1 = clamp(std::ceil(height - y0) + 2, view.shape[0]);
            bool white = true;
            if (c0 < c1 && r0 < r1) {
                py::gil_scoped_release released;
                white = all_white(view, c0, r0, c1, r1);
            }
            if (white) return py::none();
        }
    }
    return agg.attr("draw_path")(renderer, gc, path, transform, face);
}

// FigureCanvasAgg.get_renderer, making renderers that leave out fills of
// white over white.
py::object white_skipping_renderer(py::object canvas) {
    static py::object* type = nullptr;  // never freed at exit, when the interpreter is gone
    if (!type) {
        py::object cls = agg_subclass("RendererAgg");
        cls.attr("draw_path") = py::cpp_function(&draw_path_unless_white, py::name("draw_path"), py::is_method(cls),
                                                 py::arg("gc"), py::arg("path"), py::arg("transform"),
                                                 py::arg("rgbFace") = py::none());
        if (!type) type = new py::object(std::move(cls));  // another thread may have made it meanwhile
    }
    py::tuple size = canvas.attr("get_width_height")(py::arg("physical") = true);
    py::object dpi = canvas.attr("figure").attr("dpi");
    py::tuple key = py::make_tuple(size[0], size[1], dpi);
    if (!pv::ops::equals(canvas.attr("_lastKey"), key)) {
        canvas.attr("renderer") = (*type)(size[0], size[1], dpi);
        canvas.attr("_lastKey") = key;
    }
    return canvas.attr("renderer");
}

// FigureCanvasAgg.draw, with the canvas set white natively (one pass over
// its bytes) in place of clearing it and filling the white background patch
// over it, where that gives the same pixels.
void draw_white_first(py::object canvas) {
    py::object agg = py::module_::import("matplotlib.backends.backend_agg").attr("FigureCanvasAgg");
    if (!canvas.attr("toolbar").is_none()) {
        agg.attr("draw")(canvas);
        return;
    }
    py::object renderer = canvas.attr("get_renderer")();
    canvas.attr("renderer") = renderer;
    py::object figure = canvas.attr("figure");
    py::object patch = figure.attr("patch");
    if (!background_covers_white(patch, renderer)) {
        renderer.attr("clear")();
        figure.attr("draw")(renderer);
    } else {
        py::object pixels = renderer.attr("buffer_rgba")();
        py::buffer_info view = py::buffer(pixels).request(true);
        {
            py::gil_scoped_release released;
            auto* rows = static_cast<std::uint8_t*>(view.ptr);
            const auto row_bytes = static_cast<std::size_t>(view.shape[1]) * 4;
            if (view.strides[0] == static_cast<py::ssize_t>(row_bytes))
                std::memset(rows, 0xFF, row_bytes * static_cast<std::size_t>(view.shape[0]));
            else
                for (py::ssize_t y = 0; y < view.shape[0]; ++y) std::memset(rows + y * view.strides[0], 0xFF, row_bytes);
        }
        patch.attr("set_visible")(false);
        try {
            figure.attr("draw")(renderer);
        } catch (...) {
            patch.attr("set_visible")(true);
            throw;
        }
        patch.attr("set_visible")(true);
    }
    py::module_::import("matplotlib.backend_bases").attr("FigureCanvasBase").attr("draw")(canvas);
}

// FigureCanvasAgg.print_raw (print_rgba), drawing with draw_white_first.
// savefig hands a canvas outside Matplotlib every setting it passes to print
// methods; those print_raw takes no notice of are left out here as well.
void print_raw_white_first(py::object canvas, py::object file, py::kwargs kwargs) {
    py::object agg = py::module_::import("matplotlib.backends.backend_agg").attr("FigureCanvasAgg");
    py::dict rest;
    for (auto [key, value] : kwargs) {
        const std::string name = py::str(key);
        if (name != "dpi" && name != "facecolor" && name != "edgecolor" && name != "orientation" &&
            name != "bbox_inches_restore")
            rest[key] = value;
    }
    if (py::len(rest) != 0) {
        agg.attr("print_raw")(canvas, file, **rest);
        return;
    }
    draw_white_first(canvas);
    py::object renderer = canvas.attr("get_renderer")();
    py::object opened = py::module_::import("matplotlib.cbook").attr("open_file_cm")(file, "wb");
    py::object fh = opened.attr("__enter__")();
    try {
        fh.attr("write")(renderer.attr("buffer_rgba")());
    } catch (...) {
        opened.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    opened.attr("__exit__")(py::none(), py::none(), py::none());
}

}  // namespace

py::object white_first_canvas(py::handle figure) {
    static py::object* type = nullptr;  // never freed at exit, when the interpreter is gone
    if (!type) {
        py::object cls = agg_subclass("FigureCanvasAgg");
        cls.attr("draw") = py::cpp_function(&draw_white_first, py::name("draw"), py::is_method(cls));
        cls.attr("print_raw") = py::cpp_function(&print_raw_white_first, py::name("print_raw"), py::is_method(cls));
        cls.attr("print_rgba") =
            py::cpp_function(&print_raw_white_first, py::name("print_rgba"), py::is_method(cls));
        cls.attr("get_renderer") = py::cpp_function(&white_skipping_renderer, py::name("get_renderer"), py::is_method(cls));
        if (!type) type = new py::object(std::move(cls));  // another thread may have made it meanwhile
    }
    return (*type)(figure);
}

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
        throw py::value_error("the canvas of the figure for " + pv::ops::str_text(path) +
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
        throw py::value_error(std::string(e.what()) + ": " + pv::ops::str_text(path));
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
