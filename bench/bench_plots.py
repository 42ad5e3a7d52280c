"""Writing a model directory: `summarize_and_save_results` on a record of 2 label columns x 10 evaluated
symbols x 2 iteration counts x 1 signal (50 figures: 2 metric, 4 importance, 44 performance sheets of
24 x 72 inches at 300 dpi, besides the meta files and model texts), pinned to one core (every figure drawn
in this process, one after another) against all the cores of this process (the sheets drawn by worker
processes, started by this run, the small figures by this process meanwhile), and against a plain
Python/pandas transcription of the drawing run one figure after another in the same process.

Prints the times and their ratios, whether both writes give the same files byte for byte and the same
lines, the peak resident memory of the whole run (this process and its workers together, sampled) next to
the peak of one performance sheet, what the child processes still hold once the summary has returned, what
this process still holds once it has returned with the garbage collector switched off throughout (the
figures' memory must not wait for a collection), and the load of the machine (the ratios are what counts on a shared
machine).

Also prints the split of one performance sheet in a run of sheets on one core: drawing (building the
artists, Matplotlib's layout and drawing), the canvas (allocating and clearing the renderer) and the PNG
encoding. With --baseline PKG, the same runs of the build in PKG and of this build take turns in fresh
processes (--rounds times), and the medians and their ratios are printed, with whether both builds write
the same files byte for byte. With --sheets as well, only the run of sheets on one core is measured (no
directory), and each alternated pair's ratio is printed besides the medians.

With --all-cores as well, only the directory on all cores is measured, and each alternated pair's ratio is
printed (the summary on the whole machine must take no longer than the baseline's).

With --memory, the summary on all cores runs in a process of its own and the peak resident memory of each
figure worker (VmHWM) and the growth of that process over the summary (its share) are printed against the
figure pool's estimate of a worker. With --group GIB, the same summary runs in a memory control group of
GIB GiB of its own (tests/support/cgroups.py; needs root): its time, the group's peak, the processes the
kernel's out-of-memory killer ended there and the figure workers lost. With --group GIB --two, two such
summaries (each a process of its own) run in a fresh group of GIB GiB one after the other, and in another at
once, --rounds times, the order alternating from round to round: the wall times and each round's ratio with
their median (two at once should take no longer than 1.1x one after the other), with each group's peak,
out-of-memory kills and figures drawn again.

    PYTHONPATH=build/dev/pkg .venv/bin/python bench/bench_plots.py [--rows 400] [--symbols 10]
        [--baseline /path/to/other/pkg --rounds 3 [--sheets | --all-cores]] [--memory] [--group 6 [--two [--rounds 3]]]
"""

import argparse
import builtins
import contextlib
import gc
import hashlib
import io
import json
import os
import statistics
import subprocess
import shutil
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "model"))
os.environ.setdefault("MPLBACKEND", "Agg")

import matplotlib  # noqa: E402
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from matplotlib.gridspec import GridSpec  # noqa: E402

from common import reset_peak, rss_kib  # noqa: E402
from evaluation_records import make_record, sheet_inputs  # noqa: E402
from parvane._ext import model  # noqa: E402

LEGEND = dict(fontsize=11, framealpha=0.9, fancybox=True, shadow=True)
GRID = dict(alpha=0.3, linestyle="-", linewidth=0.5)


# ---- the transcription ------------------------------------------------------------------------------

def ref_metric(train_df, test_df, output_dir, model_name, ret_col, num_iterations):
    colors = matplotlib.colormaps["tab10"].colors
    iterations, metrics = train_df.index + 1, train_df.columns
    fig, ax = plt.subplots(figsize=(24, 12))
    axes = [ax, ax.twinx()] if len(metrics) > 1 else [ax]
    last = ax
    for a, m, loc, base in zip(axes, metrics, ["lower left", "lower right"], [0, 2]):
        a.plot(iterations, train_df[m].to_numpy(), label=f"train {m}", color=colors[base])
        a.plot(iterations, test_df[m].to_numpy(), label=f"test {m}", color=colors[base + 1])
        a.set_xlabel("iteration", fontsize=14)
        a.set_ylabel(str(m).upper(), fontsize=14, fontweight="bold", color=colors[base])
        a.legend(loc=loc, **LEGEND)
        a.grid(True, **GRID)
        last = a
    for k in num_iterations:
        last.axvline(x=k, linestyle="--", color=colors[4])
    fig.suptitle(f"{model_name} {ret_col}: metric over iterations", fontsize=16, weight="bold", y=0.92)
    fig.savefig(f"{output_dir}/{model_name}/results/{ret_col}/overall/plots/metric_over_iterations.png", dpi=300,
                bbox_inches="tight")
    plt.close(fig)


def ref_importance(importance_df, output_dir, model_name, ret_col, num_iteration):
    colors = matplotlib.colormaps["tab10"].colors
    features = importance_df.index
    x, width = np.arange(len(features)), 0.35
    fig, ax = plt.subplots(figsize=(24, 12))
    for i, (a, t, loc) in enumerate([(ax, "gain", "upper left"), (ax.twinx(), "split", "upper right")]):
        a.bar(x + (2 * i - 1) * width / 2, importance_df[t], width, label=t, color=colors[i])
        a.set_xticks(x)
        a.set_xticklabels(features, rotation=90, ha="right", fontsize=10)
        a.set_xlabel("feature", fontsize=14)
        a.set_ylabel(t.upper(), fontsize=14, fontweight="bold", color=colors[i])
        a.legend(loc=loc, **LEGEND)
        a.grid(True, **GRID)
    fig.suptitle(f"{model_name} {ret_col} ni{num_iteration}: feature importance", fontsize=16, weight="bold", y=0.92)
    fig.savefig(f"{output_dir}/{model_name}/results/{ret_col}/overall/plots/feature_importance_ni{num_iteration}.png",
                dpi=300, bbox_inches="tight")
    plt.close(fig)


def stat(st, row, col):
    v = st.at[row, col] if col in st.columns else None
    return np.nan if v is None else float(v)


def ref_performance(ins, outs, ins_st, outs_st, output_dir, model_name, ret_col, k, i, symbol):
    colors = matplotlib.colormaps["tab10"].colors
    decay_cols = sorted((c for c in outs.columns if c.startswith("y_true_decay")), key=lambda c: float(c.split("-")[1]))
    multipliers = [float(c.split("-")[1]) for c in decay_cols]
    for st in (ins_st, outs_st):
        st["median"] = st["50%"]
    fig = plt.figure(figsize=(24, 72))
    gs = GridSpec(7, 2, figure=fig, height_ratios=[0.25, 1, 1, 1, 1, 1, 1], hspace=0.2)
    ax = fig.add_subplot(gs[0, :])
    ax.axis("off")
    cols = ["dataset", "size", "min", "max", "mean", "median", "std", "skew", "kurt", "loss", "mse", "mae", "corr", "cos"]
    values = [[name, str(int(stat(st, "y_pred", "count")))] + [np.round(stat(st, "y_pred", c), 4) for c in cols[2:]]
              for name, st in (("insample", ins_st), ("outsample", outs_st))]
    table = ax.table(cellText=values, colLabels=cols, loc="center", bbox=[0, 0, 1, 1], cellLoc="center")
    table.auto_set_font_size(False)
    table.set_fontsize(10)
    for c in range(14):
        table[(0, c)].set_facecolor(colors[2])
        table[(0, c)].set_text_props(weight="bold", color="white")
        table[(1, c)].set_facecolor("#eaf7ea")
        table[(2, c)].set_facecolor("#eaf7ea")
    qcols = ["min", "1%", "5%", "10%", "90%", "95%", "99%", "max"]
    for j, row, title in ((0, "y_true", "label"), (1, "y_pred", "signal")):
        ax = fig.add_subplot(gs[1, j])
        xs = [stat(ins_st, row, q) for q in qcols]
        ys = [stat(outs_st, row, q) for q in qcols]
        lo = ys[0] if ys[0] < xs[0] else xs[0]
        hi = ys[-1] if ys[-1] > xs[-1] else xs[-1]
        ax.plot(xs, ys, marker="o", markersize=5, color=colors[0], label="quantiles")
        line = np.linspace(lo, hi)
        ax.plot(line, line, linestyle="--", label="identity line", color=colors[1])
        ax.legend(loc="upper left", **LEGEND)
        sign = -1
        for q, x, y in zip(qcols, xs, ys):
            ax.annotate(q, (x, y), textcoords="offset points", xytext=(0, 8 * sign), fontsize=7, alpha=0.8,
                        ha="center", va="center")
            sign = -sign
        ax.set_xlabel("insample quantiles", fontsize=14)
        ax.set_ylabel("outsample quantiles", fontsize=14)
        ax.set_title(f"{title} quantiles: insample vs outsample")
        ax.grid(True, **GRID)
    for name, df, st, j in (("insample", ins, ins_st, 0), ("outsample", outs, outs_st, 1)):
        y_true, y_pred = df["y_true"], df["y_pred"]
        decay = df[sorted((c for c in df.columns if c.startswith("y_true_decay")), key=lambda c: float(c.split("-")[1]))]
        ax2 = fig.add_subplot(gs[2, j])
        ax2.scatter(y_pred, y_true, s=1, label=name, color=colors[0])
        ax2.set_xlabel("y_pred", fontsize=14)
        ax2.set_ylabel("y_true", fontsize=14)
        ax2.set_title("scatter plot: y_true vs y_pred")
        ax2.legend(loc="upper left", **LEGEND)
        ax2.grid(True, **GRID)
        ax3 = fig.add_subplot(gs[3, j])
        e = int(0.01 * len(y_true))
        for s, c, lab in ((y_true, 0, "y_true"), (y_pred, 1, "y_pred")):
            v = np.sort(s.to_numpy())
            ax3.hist(v[e:len(v) - e], bins=50, label=f"{name} {lab}", alpha=0.5, color=colors[c])
        ax3.set_xlabel("y", fontsize=14)
        ax3.set_ylabel("count", fontsize=14)
        ax3.set_title("distribution: remove double sides 1% outliers")
        ax3.legend(loc="upper left", **LEGEND)
        ax3.grid(True, **GRID)
        ax4 = fig.add_subplot(gs[4, j])
        groups = pd.qcut(y_pred, 100, labels=False, duplicates="drop")
        ax4.plot(y_true.groupby(groups).mean().sort_index(), marker="o", markersize=5, label=f"{name} 100 groups",
                 color=colors[0])
        ax4.set_xlabel("group", fontsize=14)
        ax4.set_ylabel("mean(y_true)", fontsize=14)
        ax4.set_title("group mean: qcut by y_pred")
        ax4.legend(loc="upper left", **LEGEND)
        ax4.grid(True, **GRID)
        ax5, ax6 = fig.add_subplot(gs[5, j]), fig.add_subplot(gs[6, j])
        lines = {True: [], False: []}
        dlines = {True: [], False: []}
        for top in (True, False):
            for kk, q in enumerate([0.01, 0.05, 0.1]):
                th = stat(st, "y_pred", f"{int(100 * (1 - q if top else q))}%")
                mask = y_pred > th if top else y_pred < th
                cs = y_true[mask].cumsum()
                label = f"{name} {'top' if top else 'bottom'} {int(q * 100)}% ({np.round(th, 4)})"
                color = colors[2 * kk + (0 if top else 1)]
                over = cs.groupby(pd.to_datetime(cs.index.get_level_values(0))).last()
                lines[top].append(ax5.plot(over, label=label, color=color)[0])
                dlines[top].append(ax6.plot(multipliers, decay[mask].mean().to_numpy(), marker="o", markersize=5,
                                            label=label, color=color)[0])
        legends = []
        for a, store in ((ax5, lines), (ax6, dlines)):
            for top, loc in ((True, "upper left"), (False, "lower left")):
                legends.append((a, a.legend(handles=store[top], labels=[h.get_label() for h in store[top]], loc=loc,
                                            **LEGEND)))
        for a, lg in legends:
            a.add_artist(lg)
        for a, xl, yl, t in ((ax5, "ts", "cumsum(y_true)", "signal performance: tail cumsum over time"),
                             (ax6, "multiplier", "mean(y_true)", "signal decay: tail mean over pred horizon")):
            a.set_xlabel(xl, fontsize=14)
            a.set_ylabel(yl, fontsize=14)
            a.set_title(t)
            a.grid(True, **GRID)
    fig.suptitle(f"{model_name} {ret_col} ni{k} s{i} {symbol}: model performance", fontsize=16, weight="bold", y=0.9)
    fig.savefig(f"{output_dir}/{model_name}/results/{ret_col}/{symbol}/plots/model_performance_ni{k}_s{i}.png", dpi=300,
                bbox_inches="tight")
    plt.close(fig)


def ref_save_plots(rec, output_dir, model_name):
    basic = rec["basic"]
    for lc in basic["ret_cols"]:
        d = rec["details"][lc]
        m = d["metric_over_iterations"]
        ref_metric(pd.DataFrame(dict(m["train"])), pd.DataFrame(dict(m["test"])), output_dir, model_name, lc,
                   basic["num_iterations"])
        for k in basic["num_iterations"]:
            imp = pd.DataFrame(d["importance"][f"ni{k}"]).T.sort_values("gain", ascending=False)
            ref_importance(imp, output_dir, model_name, lc, k)
            for i in basic["signal_idxs"]:
                frames = [pd.concat([p["y_true"], p["y_true_decay"], p["y_pred"][f"ni{k}"][f"s{i}"]], axis=1)
                          for p in (d["insample"], d["outsample"])]

                def stats(p, key):
                    return pd.DataFrame.from_dict({"y_true": p["y_true_stats"][key],
                                                   "y_pred": p["y_pred_stats"][f"ni{k}"][f"s{i}"][key]}, orient="index")
                ref_performance(*frames, stats(d["insample"], "overall"), stats(d["outsample"], "overall"),
                                output_dir, model_name, lc, k, i, "overall")
                for s in basic["evaluated_symbols"]:
                    cut = [f.loc[(slice(None), s), :] for f in frames]
                    ref_performance(*cut, stats(d["insample"], s), stats(d["outsample"], s), output_dir, model_name,
                                    lc, k, i, s)


# ---- the run ----------------------------------------------------------------------------------------

def make_dirs(root, rec):
    ev = model.ModelEvaluator(root, "bench")
    ev.make_results_dirs(rec)


def tree_rss_kib():
    """Resident memory of this process and all its descendants."""
    parents, rss = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/status") as fh:
                fields = dict(line.split(":", 1) for line in fh if ":" in line)
        except OSError:
            continue
        parents[int(entry)] = int(fields["PPid"])
        rss[int(entry)] = int(fields.get("VmRSS", "0 kB").split()[0])
    mine, total = {os.getpid()}, 0
    for pid in sorted(parents):            # children have larger pids than their parents, mostly
        if parents[pid] in mine:
            mine.add(pid)
    for pid in sorted(parents):            # and once more for the rest
        if parents[pid] in mine:
            mine.add(pid)
    return sum(rss.get(pid, 0) for pid in mine)


class TreePeak:
    """The peak of `tree_rss_kib` over a block, sampled every 0.1 s."""

    def __enter__(self):
        self.peak, self._done = tree_rss_kib(), threading.Event()
        self._thread = threading.Thread(target=self._sample, daemon=True)
        self._thread.start()
        return self

    def _sample(self):
        while not self._done.wait(0.1):
            self.peak = max(self.peak, tree_rss_kib())

    def __exit__(self, *exc):
        self._done.set()
        self._thread.join()


def measure(fn, cpus=None):
    """Seconds, printed lines, tree peak (MiB) and this process's peak (MiB) of fn() on the given cores."""
    every = os.sched_getaffinity(0)
    gc.collect()
    reset_peak()
    out = io.StringIO()
    os.sched_setaffinity(0, cpus or every)
    try:
        with TreePeak() as peak, contextlib.redirect_stdout(out):
            t = time.perf_counter()
            fn()
            elapsed = time.perf_counter() - t
    finally:
        os.sched_setaffinity(0, every)
    return elapsed, out.getvalue(), peak.peak / 1024, rss_kib("VmHWM") / 1024


def collector_off(fn, kept, key):
    """fn with the garbage collector off; kept[key] is this process's resident growth over it (MiB)."""
    def run():
        gc.disable()
        before = rss_kib("VmRSS")
        try:
            fn()
        finally:
            kept[key] = (rss_kib("VmRSS") - before) / 1024
            gc.enable()
    return run


def directory(root):
    out = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as fh:
                out[os.path.relpath(path, root)] = fh.read()
    return out


class SheetSplit:
    """Where the time of each performance sheet of a run goes, from wrappers around Matplotlib's canvas
    (renderer construction and clearing) and around what the PNG writer calls before and after it encodes
    (savefig's return, the opening of the file): canvas, encoding, and the rest (drawing)."""

    def __init__(self):
        from matplotlib.backends import backend_agg
        from matplotlib.figure import Figure
        self.canvas = self.encode = 0.0
        self._saved = None
        self._undo = []

        def timed(owner, name, on_end):
            real = getattr(owner, name)

            def wrapper(*a, **k):
                t = time.perf_counter()
                try:
                    return real(*a, **k)
                finally:
                    on_end(t, time.perf_counter())
            self._undo.append((owner, name, real))
            setattr(owner, name, wrapper)

        def canvas(t0, t1):
            self.canvas += t1 - t0

        def saved(t0, t1):
            self._saved = t1

        def opened(t0, t1):
            if self._saved is not None:
                self.encode += t0 - self._saved
                self._saved = None
        timed(backend_agg.RendererAgg, "__init__", canvas)
        timed(backend_agg.RendererAgg, "clear", canvas)
        timed(Figure, "savefig", saved)
        timed(builtins, "open", opened)

    def close(self):
        for owner, name, real in reversed(self._undo):
            setattr(owner, name, real)


def sheet_split(root, symbols, rows):
    """Seconds per performance sheet of a run of sheets (1 label column, 1 iteration count, the overall sheet
    and one per symbol) on one core: total, drawing, canvas and encoding."""
    rec = make_record(ret_cols=("ret-60",), symbols=symbols, num_iterations=(3,), signal_idxs=(0,), n_in=rows,
                      n_out=rows // 2, decay=(0.5, 2.0))
    ev = model.ModelEvaluator(root, "split")
    ev.make_results_dirs(rec)
    # the small figures first, alone, so that the split holds sheets only
    for name in ("plot_metric_over_iterations", "plot_feature_importance"):
        setattr(ev, name, lambda *a: None)
    every = os.sched_getaffinity(0)
    os.sched_setaffinity(0, {min(every)})
    split = SheetSplit()
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            t = time.perf_counter()
            ev.save_plots(rec)
            total = time.perf_counter() - t
    finally:
        split.close()
        os.sched_setaffinity(0, every)
    n = len(symbols) + 1
    return {"sheet": total / n, "draw": (total - split.canvas - split.encode) / n, "canvas": split.canvas / n,
            "encode": split.encode / n}


def digests(root):
    """sha256 of every file under root but the writer's lock (which holds a process id)."""
    return {rel: hashlib.sha256(data).hexdigest() for rel, data in directory(root).items()
            if not rel.endswith(".parvane_lock")}


def measure_build(args):
    """The timed runs of this build, as a dictionary (--json)."""
    symbols = tuple(f"S{j:02d}USDT" for j in range(args.symbols))
    rec = make_record(ret_cols=("ret-60", "ret-300"), symbols=symbols, num_iterations=(3, 6), signal_idxs=(0,),
                      n_in=args.rows, n_out=args.rows // 2, decay=(0.5, 2.0))
    cores = os.sched_getaffinity(0)
    root = tempfile.mkdtemp(prefix="parvane_bench_plots_")
    try:
        if args.sheets:
            split_root = root + "/split"
            return {"split": sheet_split(split_root, symbols, args.rows), "files": digests(split_root)}
        out_one, out_all = root + "/one", root + "/all"
        if args.all_cores:
            t_all, _, _, _ = measure(lambda: model.summarize_and_save_results(out_all, "bench", rec))
            return {"all": t_all, "cores": len(cores), "files": digests(out_all)}
        t_one, _, _, _ = measure(lambda: model.summarize_and_save_results(out_one, "bench", rec), {min(cores)})
        t_all, _, _, _ = measure(lambda: model.summarize_and_save_results(out_all, "bench", rec))
        result = {"one": t_one, "all": t_all, "cores": len(cores), "same_files": directory(out_one) == directory(out_all),
                  "split": sheet_split(root + "/split", symbols, args.rows), "files": digests(out_one)}
        assert plt.get_fignums() == []
        return result
    finally:
        shutil.rmtree(root, ignore_errors=True)


def against_baseline(args):
    """This build and the one in args.baseline, taking turns in fresh processes."""
    import parvane
    ours = os.path.dirname(os.path.dirname(os.path.abspath(parvane.__file__)))
    builds = {"baseline": os.path.abspath(args.baseline), "this build": ours}
    runs = {name: [] for name in builds}
    for r in range(args.rounds):
        for name, pkg in builds.items():
            path = os.pathsep.join([pkg] + [p for p in sys.path if "pkg" not in p])
            out = subprocess.run([sys.executable, os.path.abspath(__file__), "--json", "--rows", str(args.rows),
                                  "--symbols", str(args.symbols)] + (["--sheets"] if args.sheets else [])
                                 + (["--all-cores"] if args.all_cores else []),
                                 capture_output=True, text=True, check=True, env=dict(os.environ, PYTHONPATH=path))
            runs[name].append(json.loads(out.stdout.splitlines()[-1]))
            last = runs[name][-1]
            if args.all_cores:
                print(f"  round {r + 1}, {name:10s}: all {last['cores']} cores {last['all']:6.2f} s", flush=True)
                continue
            whole = "" if args.sheets else (f"one core {last['one']:6.1f} s, all {last['cores']} cores "
                                            f"{last['all']:6.1f} s, ")
            print(f"  round {r + 1}, {name:10s}: {whole}sheet {last['split']['sheet']:.2f} s", flush=True)

    def median(name, *keys):
        values = []
        for run in runs[name]:
            v = run
            for k in keys:
                v = v[k]
            values.append(v)
        return statistics.median(values)
    if args.all_cores:
        pairs = [o["all"] / b["all"] for b, o in zip(runs["baseline"], runs["this build"])]
        print(f"{args.rounds} alternated pairs, the directory of {2 * 2 * (1 + args.symbols)} sheets on all cores, "
              f"load {os.getloadavg()[0]:.1f}: this build / baseline "
              + ", ".join(f"{p:.3f}x" for p in pairs)
              + f" (median {statistics.median(pairs):.3f}x; medians {median('this build', 'all'):.2f} s against "
              f"{median('baseline', 'all'):.2f} s)")
        same = all(run["files"] == runs["baseline"][0]["files"] for name in builds for run in runs[name])
        print(f"  the same files from both builds: {same}")
        if not same:
            sys.exit("the builds write different files")
        return
    if args.sheets:
        pairs = sorted(b["split"]["sheet"] / o["split"]["sheet"] for b, o in zip(runs["baseline"], runs["this build"]))
        print(f"{args.rounds} alternated pairs, a run of {1 + args.symbols} sheets on one core ({args.rows} rows per "
              f"symbol), load {os.getloadavg()[0]:.1f}: baseline / this build per sheet "
              + ", ".join(f"{p:.2f}x" for p in pairs)
              + f" (median {statistics.median(pairs):.2f}x)")
    n_sheets = 2 * 2 * (1 + args.symbols)
    what = f"a run of {1 + args.symbols} sheets" if args.sheets else f"{n_sheets} performance sheets per directory"
    print(f"medians of {args.rounds} alternated rounds, {what} "
          f"({args.rows} rows per symbol), load {os.getloadavg()[0]:.1f}:")
    print(f"  {'':34s} {'baseline':>9s} {'this build':>10s} {'ratio':>7s}")
    whole = () if args.sheets else (("directory, pinned to one core (s)", ("one",)),
                                    (f"directory, all cores (s)", ("all",)))
    for label, keys in whole + (("one sheet in a run, one core (s)", ("split", "sheet")),
                        ("  drawing (s)", ("split", "draw")),
                        ("  canvas (s)", ("split", "canvas")),
                        ("  PNG encoding (s)", ("split", "encode"))):
        b, o = median("baseline", *keys), median("this build", *keys)
        print(f"  {label:34s} {b:9.3f} {o:10.3f} {b / o if o else float('nan'):6.2f}x")
    if not args.sheets:
        for name in builds:
            print(f"  {name}: all cores / one core {median(name, 'one') / median(name, 'all'):.2f}x faster")
    same_builds = all(run["files"] == runs["baseline"][0]["files"] for name in builds for run in runs[name])
    same_cores = all(run.get("same_files", True) for name in builds for run in runs[name])
    print(f"  the same files from both builds: {same_builds}; from one core and all cores: {same_cores}")
    if not (same_builds and same_cores):
        sys.exit("the builds or the runs write different files")


# The figure pool's estimate of a figure worker drawing a performance sheet (model/evaluation/figure_pool.hpp):
# two RGBA canvases of the whole 24 x 72 in sheet at 300 dpi.
WORKER_ESTIMATE = 2 * 24 * 72 * 300 * 300 * 4


def summary_child(args):
    """The child of --memory and --group: the summary of the bench record on all cores; prints its own
    resident memory before it and its peak (MiB) as JSON."""
    symbols = tuple(f"S{j:02d}USDT" for j in range(args.symbols))
    rec = make_record(ret_cols=("ret-60", "ret-300"), symbols=symbols, num_iterations=(3, 6), signal_idxs=(0,),
                      n_in=args.rows, n_out=args.rows // 2, decay=(0.5, 2.0))
    before = rss_kib("VmRSS") / 1024
    reset_peak()
    t = time.perf_counter()
    with contextlib.redirect_stdout(io.StringIO()):
        model.summarize_and_save_results(args.child, "bench", rec)
    print(json.dumps({"seconds": time.perf_counter() - t, "before": before, "peak": rss_kib("VmHWM") / 1024}))


def in_own_process(args, group=None):
    """Runs summary_child in a process of its own (in `group`, when given), sampling the peak resident memory
    of each of its figure workers (VmHWM) every 20 ms; its outcome, the workers' peaks (MiB), its standard
    error and the group's peak (MiB)."""
    out = tempfile.mkdtemp(prefix="parvane_bench_plots_")
    try:
        child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--child", out + "/d", "--rows",
                                  str(args.rows), "--symbols", str(args.symbols)],
                                 preexec_fn=group.enter if group else None, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        peaks = {}
        while child.poll() is None:
            for entry in os.listdir("/proc"):
                if not entry.isdigit():
                    continue
                try:
                    with open(f"/proc/{entry}/status") as fh:
                        fields = dict(line.split(":", 1) for line in fh if ":" in line)
                    with open(f"/proc/{entry}/comm") as fh:
                        comm = fh.read().strip()
                except OSError:
                    continue
                if int(fields["PPid"]) == child.pid and "VmHWM" in fields and (
                        comm.startswith("pv-sheet-") or entry in peaks):
                    peaks[entry] = max(peaks.get(entry, 0), int(fields["VmHWM"].split()[0]) / 1024)
            time.sleep(0.02)
        stdout, stderr = child.communicate()
        group_peak = None
        if group is not None:
            name = "memory.peak" if group.v2 else "memory.max_usage_in_bytes"
            with contextlib.suppress(OSError):
                with open(os.path.join(group.path, name)) as fh:
                    group_peak = int(fh.read()) / 2**20
        lines = [line for line in stdout.splitlines() if line.startswith("{")]
        return (json.loads(lines[-1]) if child.returncode == 0 and lines else None), peaks, stderr, group_peak
    finally:
        shutil.rmtree(out, ignore_errors=True)


def worker_memory(args):
    outcome, peaks, stderr, _ = in_own_process(args)
    if outcome is None:
        sys.exit(stderr[-3000:])
    values = sorted(peaks.values())
    print(f"summary of {2 * 2 * (1 + args.symbols)} performance sheets on {len(os.sched_getaffinity(0))} cores, "
          f"{outcome['seconds']:.1f} s, {len(values)} figure workers:")
    print(f"  a figure worker's peak resident memory (VmHWM): max {values[-1]:.0f} MiB, median "
          f"{statistics.median(values):.0f} MiB, min {values[0]:.0f} MiB")
    print(f"  the figure pool's estimate of a worker:          {WORKER_ESTIMATE / 2**20:.0f} MiB "
          f"({WORKER_ESTIMATE / 2**20 / values[-1]:.2f}x the largest peak)")
    print(f"  the calling process: {outcome['before']:.0f} MiB before the summary, peak {outcome['peak']:.0f} MiB "
          f"(its share {outcome['peak'] - outcome['before']:.0f} MiB; the pool keeps 256 MiB for it)")


def in_a_group(args):
    from support.cgroups import private_memory_group
    group = private_memory_group("parvane-bench-plots")
    if group is None:
        sys.exit("no memory control group of the benchmark's own can be made here (needs root)")
    try:
        group.set_limit(int(args.group * 2**30))
        outcome, peaks, stderr, group_peak = in_own_process(args, group)
        name = "memory.events" if group.v2 else "memory.oom_control"
        with open(os.path.join(group.path, name)) as fh:
            kills = dict(line.split() for line in fh).get("oom_kill", "?")
    finally:
        group.remove()
    lost = stderr.count("the figure worker drawing")
    peak = f"{group_peak:.0f} MiB" if group_peak is not None else "unknown"
    if outcome is None:
        print(f"in a {args.group:g} GiB memory group: FAILED, group peak {peak}, out-of-memory kills {kills}\n"
              + stderr[-3000:])
        sys.exit(1)
    print(f"summary of {2 * 2 * (1 + args.symbols)} performance sheets in a {args.group:g} GiB memory group, "
          f"{len(os.sched_getaffinity(0))} cores: {outcome['seconds']:.1f} s, {len(peaks)} figure workers, "
          f"group peak {peak}, out-of-memory kills {kills}, figures drawn again {lost}")


def summaries_in_a_group(args, at_once):
    """Two summaries in a fresh memory group of args.group GiB, at once or one after the other: the wall time
    of both, each one's time, the group's peak (MiB), its out-of-memory kills and the figures drawn again."""
    from support.cgroups import private_memory_group
    group = private_memory_group("parvane-bench-plots")
    if group is None:
        sys.exit("no memory control group of the benchmark's own can be made here (needs root)")
    out = tempfile.mkdtemp(prefix="parvane_bench_plots_")
    try:
        group.set_limit(int(args.group * 2**30))

        def child(n):
            return subprocess.Popen([sys.executable, os.path.abspath(__file__), "--child", f"{out}/d{n}", "--rows",
                                     str(args.rows), "--symbols", str(args.symbols)],
                                    preexec_fn=group.enter, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        t = time.perf_counter()
        results = []
        if at_once:
            children = [child(n) for n in range(2)]
            results = [c.communicate() + (c.returncode,) for c in children]
        else:
            for n in range(2):
                c = child(n)
                results.append(c.communicate() + (c.returncode,))
        wall = time.perf_counter() - t
        name = "memory.peak" if group.v2 else "memory.max_usage_in_bytes"
        peak = None
        with contextlib.suppress(OSError):
            with open(os.path.join(group.path, name)) as fh:
                peak = int(fh.read()) / 2**20
        with open(os.path.join(group.path, "memory.events" if group.v2 else "memory.oom_control")) as fh:
            kills = dict(line.split() for line in fh).get("oom_kill", "?")
    finally:
        group.remove()
        shutil.rmtree(out, ignore_errors=True)
    seconds = []
    for stdout, stderr, code in results:
        lines = [line for line in stdout.splitlines() if line.startswith("{")]
        seconds.append(json.loads(lines[-1])["seconds"] if code == 0 and lines else None)
    lost = sum(stderr.count("the figure worker drawing") for _, stderr, _ in results)
    failed = [stderr[-2000:] for _, stderr, code in results if code != 0]
    return wall, seconds, peak, kills, lost, failed


def two_in_a_group(args):
    """--rounds pairs, each of the two summaries one after the other and at once, the order of the two
    alternating from round to round so that a load that rises or falls over the run weighs on both alike."""
    n_sheets = 2 * 2 * (1 + args.symbols)
    print(f"two summaries of {n_sheets} performance sheets each in a {args.group:g} GiB memory group, "
          f"{len(os.sched_getaffinity(0))} cores, {args.rounds} rounds, load {os.getloadavg()[0]:.1f}:", flush=True)
    ratios, walls = [], {False: [], True: []}
    for r in range(args.rounds):
        pair = {}
        for at_once in ((False, True) if r % 2 == 0 else (True, False)):
            label = "at once" if at_once else "one after the other"
            load = os.getloadavg()[0]
            wall, seconds, peak, kills, lost, failed = summaries_in_a_group(args, at_once)
            pair[at_once] = wall
            walls[at_once].append(wall)
            each = ", ".join("failed" if s is None else f"{s:.1f} s" for s in seconds)
            print(f"  round {r + 1} {label:20s} {wall:6.1f} s (each {each}), group peak "
                  f"{'unknown' if peak is None else f'{peak:.0f} MiB'}, out-of-memory kills {kills}, "
                  f"figures drawn again {lost}, load {load:.1f}", flush=True)
            for text in failed:
                print("  FAILED:\n" + text)
        ratios.append(pair[True] / pair[False])
        print(f"  round {r + 1} at once / one after the other: {ratios[-1]:.2f}x", flush=True)
    print(f"  at once / one after the other: pairs {', '.join(f'{x:.2f}x' for x in ratios)}; median "
          f"{statistics.median(ratios):.2f}x, medians' ratio "
          f"{statistics.median(walls[True]) / statistics.median(walls[False]):.2f}x (target at most 1.1x); "
          f"load {os.getloadavg()[0]:.1f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=400, help="in-sample rows per symbol (out of sample: half)")
    ap.add_argument("--symbols", type=int, default=10)
    ap.add_argument("--baseline", default=None, help="package directory of a build to take turns with")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--sheets", action="store_true", help="with --baseline: the run of sheets on one core only")
    ap.add_argument("--all-cores", action="store_true", help="with --baseline: the directory on all cores only")
    ap.add_argument("--memory", action="store_true", help="a figure worker's peak against the pool's estimate")
    ap.add_argument("--group", type=float, default=None, help="the summary in a memory group of this many GiB")
    ap.add_argument("--two", action="store_true",
                    help="with --group: two summaries in the group, one after the other and at once")
    ap.add_argument("--child", default=None, help=argparse.SUPPRESS)
    ap.add_argument("--json", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        summary_child(args)
        return
    if args.memory:
        worker_memory(args)
        return
    if args.group and args.two:
        two_in_a_group(args)
        return
    if args.group:
        in_a_group(args)
        return
    if args.json:
        print(json.dumps(measure_build(args)))
        return
    if args.baseline:
        against_baseline(args)
        return
    symbols = tuple(f"S{j:02d}USDT" for j in range(args.symbols))
    rec = make_record(ret_cols=("ret-60", "ret-300"), symbols=symbols, num_iterations=(3, 6), signal_idxs=(0,),
                      n_in=args.rows, n_out=args.rows // 2, decay=(0.5, 2.0))
    n_figures = 2 * (1 + 2 * (1 + 1 + len(symbols)))
    cores = os.sched_getaffinity(0)
    root = tempfile.mkdtemp(prefix="parvane_bench_plots_")
    try:
        out_one, out_all, out_ref = root + "/one", root + "/all", root + "/reference"
        make_dirs(out_one, rec)
        make_dirs(out_ref, rec)
        # one sheet alone, for the per-figure peak
        one = model.ModelEvaluator(out_one, "bench")
        frames, stats = sheet_inputs(rec)
        t_sheet, _, _, peak_sheet = measure(lambda: one.plot_model_performance(
            *frames, *stats, out_one, "bench", "ret-60", 3, 0, "overall"))
        load_before = os.getloadavg()
        kept = {}
        t_one, lines_one, tree_one, _ = measure(collector_off(
            lambda: model.summarize_and_save_results(out_one, "bench", rec), kept, "one"), {min(cores)})
        t_all, lines_all, tree_all, parent_all = measure(collector_off(
            lambda: model.summarize_and_save_results(out_all, "bench", rec), kept, "all"))
        # what the summary's child processes still hold once it has returned (its workers end with it)
        left_children = (tree_rss_kib() - rss_kib("VmRSS")) / 1024
        t_ref, _, tree_ref, _ = measure(lambda: ref_save_plots(rec, out_ref, "bench"))
        load_after = os.getloadavg()
        assert plt.get_fignums() == []
        same_files = directory(out_one) == directory(out_all)
        same_lines = lines_one == lines_all
        print(f"model directory of 2 label columns x {len(symbols)} symbols x 2 iteration counts x 1 signal: "
              f"{n_figures} figures ({n_figures - 6} performance sheets), {args.rows} rows per symbol in sample; "
              f"{len(cores)} cores, load {load_before[0]:.1f} before, {load_after[0]:.1f} after")
        print(f"  one performance sheet:          {t_sheet:6.2f} s, peak RSS {peak_sheet:7.0f} MiB")
        print(f"  summarize, pinned to one core:  {t_one:6.1f} s, peak RSS {tree_one:7.0f} MiB (with workers)")
        print(f"  summarize, all {len(cores)} cores:        {t_all:6.1f} s, peak RSS {tree_all:7.0f} MiB (with workers;"
              f" this process {parent_all:.0f} MiB)")
        print(f"  child processes after it:       {left_children:6.0f} MiB resident (target < 300 MiB)")
        print(f"  this process after it, no gc:   {kept['one']:+6.0f} MiB resident pinned to one core, "
              f"{kept['all']:+.0f} MiB on all cores (target < 100 MiB; a sheet's canvas is ~1 GiB)")
        print(f"  Python transcription, figures:  {t_ref:6.1f} s, peak RSS {tree_ref:7.0f} MiB")
        print(f"  speed-up on {len(cores)} cores: {t_one / t_all:.2f}x; transcription / all cores: {t_ref / t_all:.2f}x; "
              f"same files: {same_files}; same lines: {same_lines} ({len(lines_all.splitlines())} lines)")
        split = sheet_split(root + "/split", symbols, args.rows)
        print(f"  one sheet in a run of sheets, one core: {split['sheet']:.2f} s: drawing {split['draw']:.2f} s, "
              f"canvas {split['canvas']:.2f} s, PNG encoding {split['encode']:.2f} s")
        if not (same_files and same_lines):
            sys.exit("the two writes differ")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
