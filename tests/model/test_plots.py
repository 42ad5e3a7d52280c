"""The three figure kinds of a model directory: what each draws (axes, curves, bars, colours, legends,
titles, the statistics table), the file it writes and the line it prints, and the samples that a run can
hand them (empty, a few rows, statistics without values)."""

import os

import matplotlib
import numpy as np
import pandas as pd
import pytest
from matplotlib.colors import to_rgba
from PIL import Image

from evaluation_records import T0, describe, scores
from figure_support import no_figure_left_open, plots_dir, small_figures  # noqa: F401
from parvane._ext import model

TAB10 = matplotlib.colormaps["tab10"].colors


def same_color(a, b):
    return np.allclose(to_rgba(a), to_rgba(b))


@pytest.fixture
def ev():
    return model.ModelEvaluator("unused", "unused")


def legend_texts(legend):
    return [t.get_text() for t in legend.get_texts()]


# ---- metric over iterations ----------------------------------------------------------------------

@pytest.mark.parametrize("metrics", [["l2"], ["l2", "nll"], ["l2", "nll", "extra"]])
def test_metric_figure(ev, plots_dir, small_figures, capsys, metrics):
    n = 7
    train = pd.DataFrame({m: np.linspace(1, 0, n) + j for j, m in enumerate(metrics)})
    test = pd.DataFrame({m: np.linspace(2, 1, n) + j for j, m in enumerate(metrics)}, index=np.arange(n) + 50)
    assert ev.plot_metric_over_iterations(train, test, plots_dir, "m1", "ret-60", [0, 3, 10]) is None

    (fig, content, path), = small_figures
    assert path == plots_dir + "/m1/results/ret-60/overall/plots/metric_over_iterations.png"
    assert os.path.isfile(path)
    assert capsys.readouterr().out == "save ret-60 metric over iterations\n"
    assert fig._suptitle.get_text() == "m1 ret-60: metric over iterations"
    assert fig._suptitle.get_fontsize() == 16 and fig._suptitle.get_position()[1] == 0.92
    assert fig.get_size_inches().tolist() == [24, 12]
    axes = fig.axes
    assert len(axes) == min(len(metrics), 2)
    slots = [("l2", 0, "lower left"), ("nll", 2, "lower right")]
    for ax, (metric, base, loc) in zip(axes, slots):
        curves = [l for l in ax.get_lines() if l.get_linestyle() == "-"]
        assert [l.get_label() for l in curves] == [f"train {metric}", f"test {metric}"]
        for line, color in zip(curves, (TAB10[base], TAB10[base + 1])):
            assert same_color(line.get_color(), color)
            assert list(line.get_xdata()) == list(range(1, n + 1))   # the test curve too, whatever its labels
        assert np.allclose(curves[1].get_ydata(), test[metric].to_numpy())
        assert ax.get_ylabel() == metric.upper() and same_color(ax.yaxis.label.get_color(), TAB10[base])
        assert ax.yaxis.label.get_fontweight() == "bold"
        assert ax.get_legend()._loc == matplotlib.legend.Legend.codes[loc]
        assert legend_texts(ax.get_legend()) == [f"train {metric}", f"test {metric}"]
    marks = [l for l in axes[-1].get_lines() if l.get_linestyle() == "--"]
    assert [l.get_xdata()[0] for l in marks] == [0, 3, 10]
    assert all(same_color(l.get_color(), TAB10[4]) for l in marks)
    if len(axes) == 2:
        assert [l for l in axes[0].get_lines() if l.get_linestyle() == "--"] == []


# ---- feature importance --------------------------------------------------------------------------

def test_importance_figure(ev, plots_dir, small_figures, capsys):
    imp = pd.DataFrame({"gain": [12.0, 5.0, 0.0], "split": [1, 7, 0], "other": [9, 9, 9]}, index=["f1", "f2", "f3"])
    ev.plot_feature_importance(imp, plots_dir, "m1", "ret-60", 200)
    (fig, _, path), = small_figures
    assert path == plots_dir + "/m1/results/ret-60/overall/plots/feature_importance_ni200.png"
    assert capsys.readouterr().out == "save ret-60 ni200 feature importance\n"
    assert fig._suptitle.get_text() == "m1 ret-60 ni200: feature importance"
    left, right = fig.axes
    for ax, col, centres, color, label, loc in [
            (left, "gain", [-0.175, 0.825, 1.825], TAB10[0], "GAIN", "upper left"),
            (right, "split", [0.175, 1.175, 2.175], TAB10[1], "SPLIT", "upper right")]:
        bars = ax.patches
        assert np.allclose([b.get_x() + b.get_width() / 2 for b in bars], centres)
        assert np.allclose([b.get_width() for b in bars], 0.35)
        assert [b.get_height() for b in bars] == list(imp[col])
        assert all(same_color(b.get_facecolor(), color) for b in bars)
        assert ax.get_ylabel() == label and same_color(ax.yaxis.label.get_color(), color)
        assert ax.get_legend()._loc == matplotlib.legend.Legend.codes[loc]
    assert [t.get_text() for t in left.get_xticklabels()] == ["f1", "f2", "f3"]
    assert all(t.get_rotation() == 90 for t in left.get_xticklabels())
    assert left.get_xlabel() == "feature"


# ---- model performance ---------------------------------------------------------------------------

def sample_frame(n, symbol="BTC", decay=(2, 10, 0.5), seed=0, start=T0):
    rng = np.random.default_rng(seed)
    index = pd.MultiIndex.from_arrays([start + 10_000_000_000 * np.arange(n, dtype=np.int64), [symbol] * n],
                                      names=["ts", "symbol"])
    y_true = rng.normal(size=n)
    cols = {"y_true": y_true}
    for m in decay:
        cols[f"y_true_decay-{m}"] = y_true * m
    cols["y_pred"] = 0.5 * y_true + rng.normal(size=n)
    return pd.DataFrame(cols, index=index)


def stats_frame(df):
    y, p = df["y_true"].to_numpy(), df["y_pred"].to_numpy()
    return pd.DataFrame.from_dict({"y_true": describe(y), "y_pred": describe(p, scores(y, p))}, orient="index")


def draw_performance(ev, plots_dir, ins, outs, ins_stats=None, outs_stats=None, symbol="BTC"):
    ins_stats = stats_frame(ins) if ins_stats is None else ins_stats
    outs_stats = stats_frame(outs) if outs_stats is None else outs_stats
    ev.plot_model_performance(ins, outs, ins_stats, outs_stats, plots_dir, "m1", "ret-60", 5, 1, symbol)
    return ins_stats, outs_stats


def table_cells(fig):
    table = fig.axes[0].tables[0]
    return [[table[(r, c)].get_text().get_text() for c in range(14)] for r in range(3)]


def test_performance_figure(ev, plots_dir, small_figures, capsys):
    ins, outs = sample_frame(300, seed=1), sample_frame(200, seed=2)
    ins_stats = stats_frame(ins)
    ins_stats["median"] = -99.0   # an existing median is replaced by the 50% statistic
    ins_stats, outs_stats = draw_performance(ev, plots_dir, ins, outs, ins_stats)
    (fig, _, path), = small_figures
    assert path == plots_dir + "/m1/results/ret-60/BTC/plots/model_performance_ni5_s1.png"
    assert capsys.readouterr().out == "save ret-60 ni5 s1 BTC model performance\n"
    assert fig._suptitle.get_text() == "m1 ret-60 ni5 s1 BTC: model performance"
    assert fig.get_size_inches().tolist() == [24, 72]
    for st in (ins_stats, outs_stats):
        assert list(st["median"]) == list(st["50%"])

    # the table: header and two rows of the signal's statistics, rounded to 4 decimals
    cells = table_cells(fig)
    assert cells[0] == ["dataset", "size", "min", "max", "mean", "median", "std", "skew", "kurt", "loss", "mse",
                        "mae", "corr", "cos"]
    for row, name, st in ((cells[1], "insample", ins_stats), (cells[2], "outsample", outs_stats)):
        assert row[:2] == [name, str(len(ins) if name == "insample" else len(outs))]
        assert row[2:] == [str(np.round(st.loc["y_pred", c], 4)) for c in cells[0][2:]]
    table = fig.axes[0].tables[0]
    assert same_color(table[(0, 3)].get_facecolor(), TAB10[2]) and same_color(table[(2, 13)].get_facecolor(), "#eaf7ea")
    assert table[(0, 0)].get_text().get_color() == "white"

    # quantile panels: 8 labelled points, labels alternately below and above
    for ax, row in ((fig.axes[1], "y_true"), (fig.axes[2], "y_pred")):
        quantiles, identity = ax.get_lines()
        cols = ["min", "1%", "5%", "10%", "90%", "95%", "99%", "max"]
        assert np.allclose(quantiles.get_xdata(), ins_stats.loc[row, cols].astype(float))
        assert np.allclose(quantiles.get_ydata(), outs_stats.loc[row, cols].astype(float))
        lo = min(ins_stats.loc[row, "min"], outs_stats.loc[row, "min"])
        hi = max(ins_stats.loc[row, "max"], outs_stats.loc[row, "max"])
        assert np.allclose(identity.get_xdata()[[0, -1]], [lo, hi]) and len(identity.get_xdata()) == 50
        notes = ax.texts
        assert [t.get_text() for t in notes] == cols
        assert [t.xyann[1] for t in notes] == [-8, 8, -8, 8, -8, 8, -8, 8]

    # two columns of five panels: in-sample then out-of-sample
    assert len(fig.axes) == 3 + 10
    for j, (df, st, name) in enumerate(((ins, ins_stats, "insample"), (outs, outs_stats, "outsample"))):
        ax2, ax3, ax4, ax5, ax6 = fig.axes[3 + 5 * j: 8 + 5 * j]
        assert ax2.get_subplotspec().colspan.start == j
        assert legend_texts(ax2.get_legend()) == [name]
        assert ax3.get_title() == "distribution: remove double sides 1% outliers"
        # 1 trimmed from each side per full 100 rows
        trim = len(df) // 100
        assert sum(p.get_height() for p in ax3.patches[:50]) == len(df) - 2 * trim
        assert legend_texts(ax4.get_legend()) == [f"{name} 100 groups"]
        # tails: top legend upper left, bottom legend lower left, entries 1 %, 5 %, 10 %
        legends = [a for a in ax5.get_children() if isinstance(a, matplotlib.legend.Legend)]
        texts = [legend_texts(lg) for lg in legends]
        top = [f"{name} top {q}% ({np.round(st.loc['y_pred', f'{100 - q}%'], 4)})" for q in (1, 5, 10)]
        bottom = [f"{name} bottom {q}% ({np.round(st.loc['y_pred', f'{q}%'], 4)})" for q in (1, 5, 10)]
        assert top in texts and bottom in texts
        # decay panel: multipliers in numeric order, one line per tail, the column's own thresholds
        decay_lines = ax6.get_lines()
        assert [list(l.get_xdata()) for l in decay_lines] == [[0.5, 2.0, 10.0]] * 6
        is_top = df["y_pred"] > st.loc["y_pred", "99%"]
        expected = [df.loc[is_top, f"y_true_decay-{m}"].mean() for m in (0.5, 2, 10)]
        assert np.allclose(decay_lines[0].get_ydata(), expected)
        assert [same_color(l.get_color(), TAB10[c]) for l, c in zip(decay_lines, [0, 2, 4, 1, 3, 5])] == [True] * 6


def test_tail_running_sums_per_time_stamp_and_strict_thresholds(ev, plots_dir, small_figures):
    # two symbols share each stamp; the signal sits exactly on some thresholds
    ts = np.repeat(T0 + 10_000_000_000 * np.arange(50, dtype=np.int64), 2)
    index = pd.MultiIndex.from_arrays([ts, np.tile(["A", "B"], 50)], names=["ts", "symbol"])
    y_pred = np.tile(np.arange(50, dtype=float), 2)
    df = pd.DataFrame({"y_true": np.ones(100), "y_true_decay-2": np.ones(100), "y_pred": y_pred}, index=index)
    st = stats_frame(df)
    st.loc["y_pred", "90%"] = 40.0    # rows with y_pred 40 are in neither tail
    draw_performance(ev, plots_dir, df, df, st, st.copy())
    fig = small_figures[0][0]
    ax5 = fig.axes[3 + 3]
    top10 = [l for l in ax5.get_lines() if l.get_label().startswith("insample top 10%")][0]
    # rows above 40 (not 40 itself): rows 41..49 and 91..99, two per stamp; each stamp shows the sum after
    # its last row
    assert list(top10.get_ydata()) == [1, 3, 5, 7, 9, 10, 12, 14, 16, 18]
    stamps = pd.to_datetime(T0 + 10_000_000_000 * np.array([20, 21, 22, 23, 24, 45, 46, 47, 48, 49]))
    assert list(pd.to_datetime(top10.get_xdata())) == list(stamps)


@pytest.mark.parametrize("n_in, n_out", [(0, 60), (60, 0), (1, 1), (2, 3), (3, 0)])
def test_performance_figure_small_and_empty_samples(ev, plots_dir, small_figures, n_in, n_out):
    """Samples of fewer than 4 rows and empty samples have statistics without values: the sheet shows nan for
    them, and an empty sample gets five blank panels."""
    ins, outs = sample_frame(n_in, seed=3), sample_frame(n_out, seed=4)
    ins_stats, outs_stats = stats_frame(ins), stats_frame(outs)
    if n_in == 0:   # a reused model: no in-sample rows, stored in-sample statistics
        ins_stats = stats_frame(sample_frame(80, seed=5))
    draw_performance(ev, plots_dir, ins, outs, ins_stats, outs_stats)
    (fig, _, path), = small_figures
    assert os.path.isfile(path)
    cells = table_cells(fig)
    for row, st in ((cells[1], ins_stats), (cells[2], outs_stats)):
        for col, text in zip(cells[0][2:], row[2:]):
            value = st.loc["y_pred", col] if col in st.columns else None
            assert text == ("nan" if value is None or pd.isna(value) else str(np.round(value, 4)))
    if n_out == 0:
        assert cells[2][1:] == ["0"] + ["nan"] * 12
    assert len(fig.axes) == 13
    for j, n in ((0, n_in), (1, n_out)):
        panels = fig.axes[3 + 5 * j: 8 + 5 * j]
        blank = [not a.get_xticks().size and not a.get_yticks().size and not a.get_lines() for a in panels]
        assert blank == [n == 0] * 5


def test_a_failed_figure_is_closed(ev, plots_dir, small_figures, tmp_path):
    ins = sample_frame(30)
    with pytest.raises(KeyError, match="y_pred"):
        draw_performance(ev, plots_dir, ins.drop(columns="y_pred"), ins, stats_frame(ins), stats_frame(ins))
    with pytest.raises(FileNotFoundError):   # no plots folder for this symbol
        draw_performance(ev, plots_dir, ins, ins, symbol="ETH")
    with pytest.raises(KeyError):
        ev.plot_feature_importance(pd.DataFrame({"gain": [1.0]}, index=["f"]), plots_dir, "m1", "ret-60", 1)
    assert small_figures == []


def test_figures_are_png_files_at_300_dpi(ev, plots_dir):
    train = pd.DataFrame({"l2": [3.0, 2.0, 1.0]})
    ev.plot_metric_over_iterations(train, train, plots_dir, "m1", "ret-60", [2])
    ev.plot_feature_importance(pd.DataFrame({"gain": [2.0, 1.0], "split": [1, 3]}, index=["a|x", "b|y"]),
                               plots_dir, "m1", "ret-60", 2)
    draw_performance(ev, plots_dir, sample_frame(120, seed=6), sample_frame(80, seed=7), symbol="overall")
    folder = plots_dir + "/m1/results/ret-60/overall/plots/"
    assert sorted(os.listdir(folder)) == ["feature_importance_ni2.png", "metric_over_iterations.png",
                                          "model_performance_ni5_s1.png"]
    Image.MAX_IMAGE_PIXELS = None
    for name in os.listdir(folder):
        with open(folder + name, "rb") as fh:
            assert fh.read(8) == b"\x89PNG\r\n\x1a\n"
        with Image.open(folder + name) as im:
            assert np.allclose(im.info["dpi"], (300, 300), atol=0.01)
            if name.startswith("model_performance"):
                assert im.size[1] > 2.5 * im.size[0]   # the tall sheet, trimmed to its drawing
