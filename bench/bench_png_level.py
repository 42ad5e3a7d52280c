"""The PNG encoder of the figures: a real performance sheet (24 x 72 inches at 300 dpi) and a feature
importance figure, drawn by the system's figure methods, rendered once, then encoded at every zlib
compression level as `savefig` does through Pillow (`pil_kwargs={"compress_level": n}`). Prints, per level,
the best-of-3 encoding time and the file size of each figure, next to the time of rendering the sheet, and
checks that every level gives the same pixels. Then the writer the figures use (`tools.save_data`: the
module's own encoder, one thread and all of them) against savefig with Pillow at level 6, both drawing the
figure anew each time: best-of-3 time of the whole save, file size, same pixels.

    PYTHONPATH=build/dev/pkg .venv/bin/python bench/bench_png_level.py [--rows 400] [--symbols 10]
"""

import argparse
import io
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "model"))
os.environ.setdefault("MPLBACKEND", "Agg")

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from PIL import Image  # noqa: E402

from evaluation_records import make_record, sheet_inputs  # noqa: E402
from parvane._ext import model, tools  # noqa: E402

Image.MAX_IMAGE_PIXELS = None  # a sheet is about 100 million pixels


def rendered(draw):
    """The figure that draw() saves, rendered once: (image, seconds of rendering)."""
    got = {}

    def save_data(data, content, dtype, save_path, ni=-1):
        t = time.perf_counter()
        buf = io.BytesIO()
        data.savefig(buf, dpi=300, bbox_inches="tight", format="rgba")
        got["seconds"] = time.perf_counter() - t
        buf = io.BytesIO()
        data.savefig(buf, dpi=300, bbox_inches="tight", format="png", pil_kwargs={"compress_level": 0})
        got["image"] = Image.open(io.BytesIO(buf.getvalue()))
        got["image"].load()

    real, tools.save_data = tools.save_data, save_data
    try:
        draw()
    finally:
        tools.save_data = real
    return got["image"], got["seconds"]


def encode(image, level, repeat=3):
    best = float("inf")
    for _ in range(repeat):
        buf = io.BytesIO()
        t = time.perf_counter()
        image.save(buf, format="png", compress_level=level)
        best = min(best, time.perf_counter() - t)
    return best, buf.getvalue()


def writers(draw, repeat=3):
    """The figure that draw() saves, saved by the figures' writer and by savefig with Pillow at level 6:
    {name: (best seconds, bytes)}."""
    import tempfile

    got = {}
    real = tools.save_data

    def save_data(data, content, dtype, save_path, ni=-1):
        folder = tempfile.mkdtemp()
        ways = {
            "savefig + Pillow": lambda p: data.savefig(p, dpi=300, bbox_inches="tight",
                                                       pil_kwargs={"compress_level": 6}),
            "module, one thread": lambda p: (os.environ.__setitem__("OMP_NUM_THREADS", "1"),
                                             real(data, "", "figure", p), os.environ.pop("OMP_NUM_THREADS")),
            "module, all threads": lambda p: real(data, "", "figure", p),
        }
        for name, way in ways.items():
            path, best = os.path.join(folder, name.replace(" ", "_") + ".png"), float("inf")
            for _ in range(repeat):
                t = time.perf_counter()
                way(path)
                best = min(best, time.perf_counter() - t)
            with open(path, "rb") as fh:
                got[name] = best, fh.read()

    tools.save_data = save_data
    try:
        draw()
    finally:
        tools.save_data = real
    return got


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=400, help="in-sample rows per symbol (out of sample: half)")
    ap.add_argument("--symbols", type=int, default=10)
    args = ap.parse_args()
    symbols = tuple(f"S{j:02d}USDT" for j in range(args.symbols))
    rec = make_record(ret_cols=("ret-60",), symbols=symbols, num_iterations=(3,), signal_idxs=(0,),
                      n_in=args.rows, n_out=args.rows // 2, decay=(0.5, 2.0))
    d = rec["details"]["ret-60"]
    frames, stats = sheet_inputs(rec)
    importance = pd.DataFrame(d["importance"]["ni3"]).T.sort_values("gain", ascending=False)
    ev = model.ModelEvaluator(tempfile.gettempdir(), "unused")
    sheet, t_sheet = rendered(lambda: ev.plot_model_performance(*frames, *stats, "unused", "m", "ret-60", 3, 0,
                                                                 "overall"))
    bars, _ = rendered(lambda: ev.plot_feature_importance(importance, "unused", "m", "ret-60", 3))
    print(f"performance sheet {sheet.size[0]} x {sheet.size[1]} pixels, rendered in {t_sheet:.2f} s; "
          f"importance figure {bars.size[0]} x {bars.size[1]}; load {os.getloadavg()[0]:.1f}")
    print("level  sheet: encode     size   importance: encode     size")
    pixels = np.asarray(sheet)
    for level in range(1, 10):
        t_s, png_s = encode(sheet, level)
        t_b, png_b = encode(bars, level)
        assert np.array_equal(np.asarray(Image.open(io.BytesIO(png_s))), pixels)
        print(f"{level:5d}  {t_s:12.2f} s {len(png_s) / 1e6:6.2f} MB  {t_b:16.3f} s {len(png_b) / 1e6:6.2f} MB")
    saved_env = os.environ.get("OMP_NUM_THREADS")
    os.environ.pop("OMP_NUM_THREADS", None)
    print(f"the whole save (drawn anew each time), best of 3; {len(os.sched_getaffinity(0))} cores, "
          f"load {os.getloadavg()[0]:.1f}")
    for label, draw in (("sheet", lambda: ev.plot_model_performance(*frames, *stats, "unused", "m", "ret-60", 3, 0,
                                                                     "overall")),
                        ("importance", lambda: ev.plot_feature_importance(importance, "unused", "m", "ret-60", 3))):
        got = writers(draw)
        pixels = {name: np.asarray(Image.open(io.BytesIO(data))) for name, (_, data) in got.items()}
        same = all(np.array_equal(p, pixels["savefig + Pillow"]) for p in pixels.values())
        for name, (seconds, data) in got.items():
            print(f"  {label:10s} {name:20s} {seconds:6.2f} s {len(data) / 1e6:6.2f} MB")
        print(f"  {label:10s} same pixels: {same}")
        if not same:
            sys.exit("the writers differ in pixels")
    if saved_env is not None:
        os.environ["OMP_NUM_THREADS"] = saved_env


if __name__ == "__main__":
    main()
