"""The model evaluator on synthetic evaluation records with a tiny real booster: the results tree, the meta
files, the model texts, the order of the figures and the tables handed to them, and the summary run."""

import io
import json
import os
import sys

import lightgbm as lgb
import numpy as np
import pandas as pd
import pytest

from evaluation_records import copy_record, make_record, sheet_inputs, tiny_booster
from figure_support import cores, figure_workers, no_figure_left_open, small_figures  # noqa: F401
from parvane._ext import model

FIGURES = ("plot_metric_over_iterations", "plot_feature_importance", "plot_model_performance")


@pytest.fixture
def figure_calls(monkeypatch):
    """The figure methods record their calls instead of drawing."""
    calls = []
    for name in FIGURES:
        def record(self, *args, _name=name):
            calls.append((_name, args))
        monkeypatch.setattr(model.ModelEvaluator, name, record)
    return calls


def files_under(root):
    return sorted(os.path.relpath(os.path.join(d, n), root) for d, _, ns in os.walk(root) for n in ns)


def dirs_under(root):
    return sorted(os.path.relpath(d, root) for d, _, _ in os.walk(root))


def read_json(path):
    with open(path) as fh:
        return json.load(fh)


def as_json(value):
    return json.loads(json.dumps(value))


# ---- the summary run -------------------------------------------------------------------------------

def test_summary_run_writes_the_whole_results_tree(tmp_path, capsys, figure_calls):
    rec = make_record(ret_cols=("ret-30", "ret-60"), symbols=("BTC", "ETH"), num_iterations=(2, 5),
                      signal_idxs=(0, 1), x_scaler=True)
    out = str(tmp_path)
    # no results/meta folder beforehand: the evaluator makes it
    assert model.summarize_and_save_results(out, "m1", rec) is None
    root = out + "/m1"

    expected = ["results/meta/" + n for n in ("full_features_stats.json", "X_scaler_stats.json",
                                              "metric_over_iterations.json", "init_score.json",
                                              "feature_importance.json")]
    expected += [".parvane_lock", "parvane_record.json"]   # the writer's lock and the record of the run
    for lc in ("ret-30", "ret-60"):
        expected += [f"results/{lc}/overall/boosters/raw_model{s}.txt" for s in ("", "_ni2", "_ni5")]
        expected += [f"results/{lc}/{key}/boosters/model{s}.txt" for key in ("overall", "BTC", "ETH")
                     for s in ("", "_ni2", "_ni5")]
    assert files_under(root) == sorted(expected)

    lines = capsys.readouterr().out.splitlines()
    meta_lines = ["save full features stats", "save X scaler stats", "save metric over iterations", "save init score",
                  "save feature importance"]
    raw_lines = [f"save {lc} {s}raw model" for lc in ("ret-30", "ret-60") for s in ("", "ni2 ", "ni5 ")]
    model_lines = [f"save {lc} {key} {s}model" for lc in ("ret-30", "ret-60") for key in ("overall", "BTC", "ETH")
                   for s in ("", "ni2 ", "ni5 ")]
    assert lines == meta_lines + raw_lines + model_lines

    # meta files: label column to that column's entry, in record order
    for name, entry in (("full_features_stats", "full_features_stats"), ("X_scaler_stats", "X_scaler_stats"),
                        ("metric_over_iterations", "metric_over_iterations"), ("init_score", "init_score"),
                        ("feature_importance", "importance")):
        data = read_json(f"{root}/results/meta/{name}.json")
        assert list(data) == ["ret-30", "ret-60"]
        assert data == {lc: as_json(rec["details"][lc][entry]) for lc in ("ret-30", "ret-60")}

    # model texts hold all iterations or the first k
    booster, X, _ = tiny_booster(0)
    for name, trees in (("raw_model", 6), ("raw_model_ni2", 2), ("raw_model_ni5", 5)):
        stored = lgb.Booster(model_file=f"{root}/results/ret-60/overall/boosters/{name}.txt")
        assert stored.num_trees() == trees
        assert np.array_equal(stored.predict(X), booster.predict(X, num_iteration=trees))
    assert stored.feature_name() == booster.feature_name()

    # figures: per label column the metric figure, then per count importance and the performance sheets
    which = {"plot_metric_over_iterations": 4, "plot_feature_importance": 3, "plot_model_performance": 9}
    names = [(name, args[which[name]]) for name, args in figure_calls]
    def per_label(lc):
        return [("plot_metric_over_iterations", lc)] + [
            x for k in (2, 5) for x in [("plot_feature_importance", lc)] + [
                ("plot_model_performance", s) for i in (0, 1) for s in ("overall", "BTC", "ETH")]]
    assert names == per_label("ret-30") + per_label("ret-60")
    assert len(figure_calls) == 2 * (1 + 2 * (1 + 2 * 3))

    # a second run rewrites every file and adds none
    model.summarize_and_save_results(out, "m1", rec)
    assert files_under(root) == sorted(expected)


def test_a_failing_step_stops_the_run(tmp_path, figure_calls):
    rec = make_record(symbols=("BTC",), num_iterations=(2,))
    rec["details"]["ret-60"]["raw_model"] = "not a booster"
    with pytest.raises(AttributeError, match="save_model"):
        model.summarize_and_save_results(str(tmp_path), "m1", rec)
    assert "model.txt" not in files_under(str(tmp_path))
    assert "results/meta/init_score.json" in files_under(str(tmp_path / "m1"))
    assert figure_calls == []


def test_summary_steps_are_looked_up_on_the_instance(tmp_path):
    steps = []

    class Traced(model.ModelEvaluator):
        pass
    for name in ("make_results_dirs", "save_meta", "save_raw_model", "save_models", "save_plots"):
        setattr(Traced, name, lambda self, rec, _n=name: steps.append((_n, rec)))
    rec = make_record(symbols=("BTC",), num_iterations=(2,))
    Traced(str(tmp_path), "m1").summarize_and_save_results(rec)
    assert [s for s, _ in steps] == ["make_results_dirs", "save_meta", "save_raw_model", "save_models", "save_plots"]
    assert all(r is rec for _, r in steps)
    # the summary itself writes only its lock and the record of the run, which lists no file: the steps wrote none
    assert sorted(os.listdir(tmp_path / "m1")) == [".parvane_lock", "parvane_record.json"]
    assert read_json(str(tmp_path / "m1/parvane_record.json"))["files"] == {}


# ---- folders ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("ret_cols, symbols, expected", [
    ([], ["BTC"], []),
    (["ret-60"], [], ["results/ret-60/overall"]),
    (["ret-30", "ret-60"], ["BTC", "1000PEPEUSDT"],
     [f"results/{lc}/{s}" for lc in ("ret-30", "ret-60") for s in ("overall", "BTC", "1000PEPEUSDT")]),
])
def test_make_results_dirs(tmp_path, ret_cols, symbols, expected):
    ev = model.ModelEvaluator(str(tmp_path), "m1")
    rec = {"basic": {"ret_cols": ret_cols, "evaluated_symbols": symbols}}
    ev.make_results_dirs(rec)
    if not expected:
        assert os.listdir(tmp_path) == []
        return
    want = {".", "results"} | {f"results/{lc}" for lc in ret_cols}
    for e in expected:
        want |= {e, e + "/boosters", e + "/plots"}
    assert set(dirs_under(str(tmp_path / "m1"))) == want
    open(tmp_path / "m1" / expected[0] / "plots" / "keep.png", "w").close()
    ev.make_results_dirs(rec)
    assert os.path.exists(tmp_path / "m1" / expected[0] / "plots" / "keep.png")


# ---- meta files ------------------------------------------------------------------------------------

@pytest.mark.parametrize("x_stats, y_stats, written", [
    ([{}, {}], [{}, {}], []),
    ([{}, {"lower": {"overall": {"f|a": 1.0}}}], [{}, {}], ["X_scaler_stats"]),
    ([{"lower": {}}, {"lower": {}}], [{"lower": {"BTC": {"ret-60": 0.1}}}, {}], ["X_scaler_stats", "y_scaler_stats"]),
])
def test_scaler_files_only_when_some_label_column_has_statistics(tmp_path, capsys, x_stats, y_stats, written):
    details = {lc: {"full_features_stats": {"spec": {}}, "X_scaler_stats": xs, "y_scaler_stats": ys,
                    "metric_over_iterations": {"train": {}}, "init_score": {"overall": [0]}, "importance": {}}
               for lc, xs, ys in zip(("ret-30", "ret-60"), x_stats, y_stats)}
    rec = {"basic": {"ret_cols": ["ret-30", "ret-60"]}, "details": details}
    model.ModelEvaluator(str(tmp_path), "m1").save_meta(rec)
    meta = str(tmp_path / "m1/results/meta")
    always = ["full_features_stats", "metric_over_iterations", "init_score", "feature_importance"]
    assert sorted(os.listdir(meta)) == sorted(f"{n}.json" for n in always + written)
    assert len(capsys.readouterr().out.splitlines()) == 4 + len(written)
    if "X_scaler_stats" in written:
        assert read_json(meta + "/X_scaler_stats.json") == {"ret-30": x_stats[0], "ret-60": x_stats[1]}


def test_meta_files_of_no_label_column(tmp_path):
    model.ModelEvaluator(str(tmp_path), "m1").save_meta({"basic": {"ret_cols": []}, "details": {}})
    meta = str(tmp_path / "m1/results/meta")
    assert sorted(os.listdir(meta)) == ["feature_importance.json", "full_features_stats.json", "init_score.json",
                                        "metric_over_iterations.json"]
    assert all(read_json(f"{meta}/{n}") == {} for n in os.listdir(meta))


def test_a_label_column_missing_from_details_writes_nothing(tmp_path):
    rec = make_record(ret_cols=("ret-30", "ret-60"), symbols=())
    del rec["details"]["ret-60"]
    with pytest.raises(KeyError, match="ret-60"):
        model.ModelEvaluator(str(tmp_path), "m1").save_meta(rec)
    assert os.listdir(tmp_path) == []


def test_non_finite_statistics_are_written_as_json_words(tmp_path):
    rec = make_record(symbols=(), num_iterations=())
    rec["details"]["ret-60"]["full_features_stats"]["stats"]["label"]["overall"]["insample"]["mean"] = float("inf")
    rec["details"]["ret-60"]["full_features_stats"]["stats"]["label"]["overall"]["insample"]["std"] = float("nan")
    model.ModelEvaluator(str(tmp_path), "m1").save_meta(rec)
    with open(tmp_path / "m1/results/meta/full_features_stats.json") as fh:
        text = fh.read()
    assert '"mean": Infinity' in text and '"std": NaN' in text


# ---- model texts -----------------------------------------------------------------------------------

def test_models_of_each_symbol_and_a_missing_model(tmp_path, capsys):
    rec = make_record(symbols=("BTC", "ETH"), num_iterations=(0, 3), per_symbol_models=True)
    rec["details"]["ret-60"]["model"]["ETH"] = None
    ev = model.ModelEvaluator(str(tmp_path), "m1")
    ev.make_results_dirs(rec)
    ev.save_raw_model(rec)
    ev.save_models(rec)
    assert files_under(str(tmp_path / "m1")) == sorted(
        [f"results/ret-60/overall/boosters/raw_model{s}.txt" for s in ("", "_ni0", "_ni3")]
        + [f"results/ret-60/BTC/boosters/model{s}.txt" for s in ("", "_ni0", "_ni3")])
    assert capsys.readouterr().out.splitlines() == [
        "save ret-60 raw model", "save ret-60 ni0 raw model", "save ret-60 ni3 raw model",
        "save ret-60 BTC model", "save ret-60 BTC ni0 model", "save ret-60 BTC ni3 model"]
    # the count 0 stands for every iteration
    trees = lambda name: lgb.Booster(model_file=str(tmp_path / "m1/results/ret-60" / name)).num_trees()
    assert trees("overall/boosters/raw_model_ni0.txt") == trees("overall/boosters/raw_model.txt") == 6
    assert trees("BTC/boosters/model_ni3.txt") == 3


def test_model_texts_need_their_folders(tmp_path):
    rec = make_record(symbols=("BTC",), num_iterations=(2,))
    with pytest.raises(Exception, match="raw_model.txt"):
        model.ModelEvaluator(str(tmp_path), "m1").save_raw_model(rec)


# ---- the figures of a record -----------------------------------------------------------------------

def test_tables_handed_to_the_figures(tmp_path, figure_calls):
    rec = make_record(symbols=("BTC", "ETH"), num_iterations=(5,), signal_idxs=(1,), n_in=40, n_out=30,
                      decay=(2.0, 0.5))
    rec["details"]["ret-60"]["importance"]["ni5"] = {"f|a": {"gain": 5.0, "split": 1}, "f|b": {"gain": 0.0, "split": 0},
                                                     "f|c": {"gain": 12.0, "split": 4}}
    before = copy_record(rec)
    model.ModelEvaluator(str(tmp_path), "m1").save_plots(rec)
    (_, metric), (_, importance), (_, overall), (_, btc), (_, eth) = figure_calls
    details = rec["details"]["ret-60"]

    train_df, test_df, out, name, lc, counts = metric
    assert (out, name, lc, counts) == (str(tmp_path), "m1", "ret-60", [5])
    assert list(train_df.columns) == ["l2"] and list(train_df.index) == list(range(6))
    assert list(train_df["l2"]) == details["metric_over_iterations"]["train"]["l2"]
    assert list(test_df["l2"]) == details["metric_over_iterations"]["test"]["l2"]

    imp_df, *rest = importance
    assert rest == [str(tmp_path), "m1", "ret-60", 5]
    assert list(imp_df.index) == ["f|c", "f|a", "f|b"] and list(imp_df.columns) == ["gain", "split"]

    ins_df, outs_df, ins_stats, outs_stats, *rest = overall
    assert rest == [str(tmp_path), "m1", "ret-60", 5, 1, "overall"]
    part = details["insample"]
    assert list(ins_df.columns) == ["y_true", "y_true_decay-2.0", "y_true_decay-0.5", "y_pred"]
    assert len(ins_df) == 80 and len(outs_df) == 60
    assert ins_df["y_pred"].equals(part["y_pred"]["ni5"]["s1"].rename("y_pred"))
    assert list(ins_stats.index) == ["y_true", "y_pred"]
    assert ins_stats.loc["y_pred", "loss"] == part["y_pred_stats"]["ni5"]["s1"]["overall"]["loss"]
    assert pd.isna(ins_stats.loc["y_true", "loss"])     # the label has no scores
    assert list(ins_stats.columns)[:4] == ["count", "mean", "std", "min"]

    for call, symbol in ((btc, "BTC"), (eth, "ETH")):
        ins_df, outs_df, ins_stats, outs_stats, *rest = call
        assert rest[-1] == symbol
        assert set(ins_df.index.get_level_values(1)) == {symbol} and len(ins_df) == 40 and len(outs_df) == 30
        assert ins_stats.loc["y_true", "mean"] == part["y_true_stats"][symbol]["mean"]
    # the record is read, not changed
    assert details["insample"]["y_true"].equals(before["details"]["ret-60"]["insample"]["y_true"])
    assert details["insample"]["y_pred_stats"] == before["details"]["ret-60"]["insample"]["y_pred_stats"]


@pytest.mark.parametrize("num_iterations, signal_idxs, symbols, expected", [
    ((), (0,), ("BTC",), ["metric"]),
    ((2,), (), ("BTC",), ["metric", "importance"]),
    ((2,), (0,), (), ["metric", "importance", "overall s0"]),
    ((2,), (0, 1), ("A", "B"), ["metric", "importance", "overall s0", "A s0", "B s0", "overall s1", "A s1", "B s1"]),
])
def test_figure_order(tmp_path, figure_calls, num_iterations, signal_idxs, symbols, expected):
    rec = make_record(symbols=symbols, num_iterations=num_iterations, signal_idxs=signal_idxs, n_in=5, n_out=5)
    model.ModelEvaluator(str(tmp_path), "m1").save_plots(rec)
    got = []
    for name, args in figure_calls:
        got.append({"plot_metric_over_iterations": "metric", "plot_feature_importance": "importance"}.get(
            name) or f"{args[-1]} s{args[-2]}")
    assert got == expected


def test_empty_and_one_row_samples_reach_the_figure_as_tables(tmp_path, figure_calls):
    rec = make_record(symbols=("BTC", "ETH"), num_iterations=(2,), n_in=1, n_out=3)
    part = rec["details"]["ret-60"]["insample"]
    # the in-sample part of a reused model: no rows
    empty = part["y_true"].iloc[:0]
    part["y_true"] = empty
    part["y_true_decay"] = part["y_true_decay"].iloc[:0]
    part["y_pred"]["ni2"]["s0"] = part["y_pred"]["ni2"]["s0"].iloc[:0]
    model.ModelEvaluator(str(tmp_path), "m1").save_plots(rec)
    performance = [args for name, args in figure_calls if name == "plot_model_performance"]
    assert [a[-1] for a in performance] == ["overall", "BTC", "ETH"]
    for ins_df, outs_df, *_ in performance:
        assert isinstance(ins_df, pd.DataFrame) and len(ins_df) == 0
        assert list(ins_df.columns) == ["y_true", "y_true_decay-0.5", "y_true_decay-2.0", "y_pred"]
    # one row per symbol out of sample: still a one-row table
    for ins_df, outs_df, *rest in performance[1:]:
        assert isinstance(outs_df, pd.DataFrame) and len(outs_df) == 3
    rec2 = make_record(symbols=("BTC", "ETH"), num_iterations=(2,), n_in=1, n_out=1)
    figure_calls.clear()
    model.ModelEvaluator(str(tmp_path), "m1").save_plots(rec2)
    for ins_df, outs_df, *rest in [a for n, a in figure_calls if n == "plot_model_performance"][1:]:
        assert isinstance(outs_df, pd.DataFrame) and outs_df.shape == (1, 4)
        assert outs_df.index[0][1] == rest[-1]


def test_a_small_run_draws_every_figure(tmp_path, small_figures, capsys):
    """The whole summary with real drawing: tiny samples of 3 rows and an empty out-of-sample symbol."""
    rec = make_record(symbols=("BTC",), num_iterations=(3,), n_in=3, n_out=2)
    model.summarize_and_save_results(str(tmp_path), "m1", rec)
    plots = sorted(p for p in files_under(str(tmp_path / "m1")) if p.endswith(".png"))
    assert plots == ["results/ret-60/BTC/plots/model_performance_ni3_s0.png",
                     "results/ret-60/overall/plots/feature_importance_ni3.png",
                     "results/ret-60/overall/plots/metric_over_iterations.png",
                     "results/ret-60/overall/plots/model_performance_ni3_s0.png"]
    assert capsys.readouterr().out.splitlines()[-4:] == [
        "save ret-60 metric over iterations", "save ret-60 ni3 feature importance",
        "save ret-60 ni3 s0 overall model performance", "save ret-60 ni3 s0 BTC model performance"]


# ---- figures drawn by worker processes -------------------------------------------------------------

needs_two_cores = pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="one core: no figure workers")


def written(root):
    out = {}
    for rel in files_under(root):
        with open(os.path.join(root, rel), "rb") as fh:
            out[rel] = fh.read()
    return out


@needs_two_cores
def test_figures_drawn_by_workers_are_those_drawn_here(tmp_path, capsys, cores, monkeypatch):
    """Real sheets of a tiny record: the same files, byte for byte, and the same lines as one by one, also
    under a changed Matplotlib setting (the workers take it over)."""
    import matplotlib
    import matplotlib.pyplot as plt

    rec = make_record(symbols=("BTC",), num_iterations=(3,), n_in=30, n_out=10)
    runs = {}
    with matplotlib.rc_context({"axes.facecolor": "#f4f4f4"}):
        for n in (1, None):
            with cores(n):
                if n is None:
                    # no sheet is drawn in this process (the two small figures are, while the workers draw)
                    def figure(*a, _real=plt.figure, **k):
                        if tuple(k.get("figsize", ())) == (24, 72):
                            pytest.fail("a performance sheet drawn in this process")
                        return _real(*a, **k)
                    monkeypatch.setattr(plt, "figure", figure)
                model.summarize_and_save_results(str(tmp_path / str(n)), "m1", rec)
                monkeypatch.undo()
                runs[n] = written(str(tmp_path / str(n))), capsys.readouterr()
    (files_one, out_one), (files_all, out_all) = runs[1], runs[None]
    assert sorted(p for p in files_all if p.endswith(".png")) == [
        "m1/results/ret-60/BTC/plots/model_performance_ni3_s0.png",
        "m1/results/ret-60/overall/plots/feature_importance_ni3.png",
        "m1/results/ret-60/overall/plots/metric_over_iterations.png",
        "m1/results/ret-60/overall/plots/model_performance_ni3_s0.png"]
    assert files_all == files_one
    assert out_all.out == out_one.out and out_all.out.splitlines()[-4:] == [
        "save ret-60 metric over iterations", "save ret-60 ni3 feature importance",
        "save ret-60 ni3 s0 overall model performance", "save ret-60 ni3 s0 BTC model performance"]
    assert out_all.err == out_one.err == ""     # no terminal: no progress bar


def varied_sheets_record():
    """Sheets that differ from one to the next: a symbol whose signal is a thousand times larger (wider tick
    labels, a larger sheet) and one whose signal is a thousand times smaller (long tick labels under an offset),
    one without rows out of sample (empty panels), one with two rows (thresholds that select nothing), between
    ordinary ones; their titles differ in length, so the same texts also stand at other sub-pixel positions."""
    rec = make_record(symbols=("BIG", "ETH", "NONE", "TWO", "SOL", "TINYCOIN"), num_iterations=(3,), n_in=60,
                      n_out=40)
    for part in ("insample", "outsample"):
        p = rec["details"]["ret-60"][part]
        symbol = p["y_true"].index.get_level_values(1)
        p["y_pred"]["ni3"]["s0"][symbol == "BIG"] *= 1000.0
        p["y_pred"]["ni3"]["s0"][symbol == "TINYCOIN"] *= 0.001
        keep = ~((symbol == "NONE") & (part == "outsample"))
        keep &= ~((symbol == "TWO") & (p["y_true"].groupby(level=1).cumcount().to_numpy() >= 2))
        for key in ("y_true", "y_true_decay"):
            p[key] = p[key][keep]
        p["y_pred"]["ni3"]["s0"] = p["y_pred"]["ni3"]["s0"][keep]
    return rec


@needs_two_cores
@pytest.mark.parametrize("background", [None, "#f4f4f0"])
def test_sheets_drawn_into_the_last_sheets_figure_are_those_drawn_fresh(tmp_path, capsys, cores, monkeypatch,
                                                                        background):
    """A run draws each sheet into the figure and canvas of the sheet before it: byte for byte the sheet drawn
    on a fresh figure by Matplotlib alone, after a larger or a smaller sheet or one with empty panels, with the
    same texts (rotated ones among them) at other places and new ones, in this process (one core) and in workers that draw several sheets each (two cores);
    on a background other than white too, which the canvas cannot set in one pass (in this process only:
    workers draw under their own settings)."""
    import matplotlib
    import matplotlib.figure

    def paint():
        if background is not None:
            monkeypatch.setitem(matplotlib.rcParams, "figure.facecolor", background)
    paint()
    rec = varied_sheets_record()
    calls = []
    for name in FIGURES:
        monkeypatch.setattr(model.ModelEvaluator, name, lambda self, *a, _name=name: calls.append((_name, a)))
    fresh = model.ModelEvaluator(str(tmp_path / "fresh"), "m1")
    fresh.make_results_dirs(rec)
    fresh.save_plots(rec)
    monkeypatch.undo()
    paint()
    calls = [args for name, args in calls if name == "plot_model_performance"]
    for args in calls:
        fresh.plot_model_performance(*(a.copy() if isinstance(a, pd.DataFrame) else a for a in args))
    sheets = {p: b for p, b in written(str(tmp_path / "fresh")).items() if "model_performance" in p}
    assert len(sheets) == len(calls) == 7

    for n in (1, 2) if background is None else (1,):
        with cores(n):
            model.summarize_and_save_results(str(tmp_path / str(n)), "m1", rec)
        assert {p: b for p, b in written(str(tmp_path / str(n))).items() if p in sheets} == sheets, n
    # Drawn in this process whatever the room (a method of the caller's own runs here, and the run still
    # keeps its sheets), the seven sheets take fewer figures than seven, and write the same files.
    made = []
    real_init = matplotlib.figure.Figure.__init__
    monkeypatch.setattr(matplotlib.figure.Figure, "__init__",
                        lambda self, *a, **k: (made.append(k.get("figsize")), real_init(self, *a, **k))[1])
    own = model.ModelEvaluator.plot_model_performance
    monkeypatch.setattr(model.ModelEvaluator, "plot_model_performance", lambda self, *a: own(self, *a))
    model.summarize_and_save_results(str(tmp_path / "here"), "m1", rec)
    assert {p: b for p, b in written(str(tmp_path / "here")).items() if p in sheets} == sheets
    assert 0 < made.count((24, 72)) < 7
    capsys.readouterr()


@pytest.fixture
def terminal_stderr():
    """Standard error is a terminal (a pseudo-terminal drained meanwhile), so every run shows its progress bar."""
    import pty
    import threading

    master, slave = pty.openpty()
    tty = open(slave, "w")

    def drain():
        try:
            while os.read(master, 1 << 16):
                pass
        except OSError:
            pass
    drainer = threading.Thread(target=drain, daemon=True)
    drainer.start()
    stderr, sys.stderr = sys.stderr, tty
    yield
    sys.stderr = stderr
    tty.close()
    drainer.join(5)
    os.close(master)


@pytest.mark.parametrize("n_cores", [1, pytest.param(None, marks=needs_two_cores)])
def test_two_summaries_on_two_threads_write_what_each_writes_alone(tmp_path, capsys, cores, n_cores,
                                                                   terminal_stderr):
    """Each summary keeps its own sheet and its own workers: two summaries running at once on two threads (on
    one core, every sheet drawn into a kept figure in this process; on all cores, by workers while each
    thread draws its small figures with their lines captured), each with its progress bar, raise nothing and
    write, round after round, byte for byte the files each writes alone; every line either prints comes out
    once, and standard output is left as it was."""
    import threading

    recs = [make_record(symbols=("BTC", "ETH"), num_iterations=(3,), n_in=60, n_out=40),
            make_record(symbols=("SOLANA", "XRP", "DOGE"), num_iterations=(3,), n_in=50, n_out=30, seed=1)]
    with cores(n_cores):
        for j, rec in enumerate(recs):
            model.summarize_and_save_results(str(tmp_path / "alone"), f"m{j}", rec)
        alone = [written(str(tmp_path / "alone" / f"m{j}")) for j in range(2)]
        lines = sorted(capsys.readouterr().out.splitlines())
        stdout = sys.stdout
        errors = []

        def summarize(root, j):
            try:
                model.summarize_and_save_results(root, f"m{j}", recs[j])
            except BaseException as e:  # noqa: B036 - reported below, with its thread
                errors.append((j, e))
        for r in range(3):
            threads = [threading.Thread(target=summarize, args=(str(tmp_path / str(r)), j)) for j in range(2)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            assert errors == [] and sys.stdout is stdout, r
            assert sorted(capsys.readouterr().out.splitlines()) == lines, r
            for j in range(2):
                assert written(str(tmp_path / str(r) / f"m{j}")) == alone[j], (r, j)


@pytest.mark.asan
@needs_two_cores
def test_two_summaries_on_two_threads_while_each_wait_switches_threads(tmp_path, capsys, monkeypatch):
    """Every look at a figure's future lets the other thread run (as any Python call may), and a look from a
    thread other than the one whose run handed the figure over waits until that run has moved on: a summary
    never looks at the other's figures (their list changes under it meanwhile), and both complete, each with
    the files it writes alone."""
    import threading
    import time

    from joblib.externals import loky

    foreign = []

    class Executor(loky.ProcessPoolExecutor):
        def submit(self, *args, **kwargs):
            future = super().submit(*args, **kwargs)
            real_done, owner = future.done, threading.get_ident()

            def done():
                if threading.get_ident() != owner:
                    foreign.append(threading.current_thread().name)
                    time.sleep(0.05)
                time.sleep(0.0005)   # another thread runs now
                return real_done()
            future.done = done
            return future

    recs = [make_record(symbols=("BTC", "ETH", "SOL"), num_iterations=(3,), n_in=30, n_out=10),
            make_record(symbols=("XRP", "DOGE"), num_iterations=(3,), n_in=30, n_out=10, seed=1)]
    for j, rec in enumerate(recs):
        model.summarize_and_save_results(str(tmp_path / "alone"), f"m{j}", rec)
    monkeypatch.setattr(loky, "ProcessPoolExecutor", Executor)
    errors = []

    def summarize(j):
        try:
            model.summarize_and_save_results(str(tmp_path / "both"), f"m{j}", recs[j])
        except BaseException as e:  # noqa: B036 - reported below, with its thread
            errors.append((j, e))
    threads = [threading.Thread(target=summarize, args=(j,), name=f"summary {j}") for j in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert foreign == []
    for j in range(2):
        assert written(str(tmp_path / "both" / f"m{j}")) == written(str(tmp_path / "alone" / f"m{j}")), j
    capsys.readouterr()


def break_sheet(rec):
    """The sheet of signal 0 reads a column "y_pred" that its signal no longer has."""
    part = rec["details"]["ret-60"]["outsample"]
    part["y_pred"]["ni3"]["s0"] = part["y_pred"]["ni3"]["s0"].rename("pred")
    return KeyError, "y_pred", "while drawing {root}/m1/results/ret-60/overall/plots/model_performance_ni3_s0.png"


def drop_statistics(rec):
    """The record lacks the statistics of the overall sheet: the run stops while it builds that sheet's tables."""
    del rec["details"]["ret-60"]["insample"]["y_true_stats"]["overall"]
    return KeyError, "overall", None


@pytest.mark.parametrize("n_cores", [1, None])
@pytest.mark.parametrize("fault", [break_sheet, drop_statistics])
def test_a_failing_figure_names_its_file_and_no_worker_survives(tmp_path, capsys, cores, n_cores, fault):
    """The error of the first figure that fails, in the record's order, reaches the caller with its file; the
    figures before it are written and printed, and no worker process is left."""
    if n_cores is None and len(os.sched_getaffinity(0)) < 2:
        pytest.skip("one core: no figure workers")
    rec = make_record(symbols=("BTC",), num_iterations=(3,), n_in=30, n_out=10)
    error, text, note = fault(rec)
    before = figure_workers()
    with cores(n_cores), pytest.raises(error, match=text) as err:
        model.ModelEvaluator(str(tmp_path), "m1").summarize_and_save_results(rec)
    assert figure_workers() - before == set()
    notes = getattr(err.value, "__notes__", [])
    if note:
        assert notes[0] == note.format(root=tmp_path)
    else:  # no figure failed: the note says where the record fell short
        assert notes == ["raised while drawing the figures of label column ret-60, iteration count 3, signal 0, "
                         "symbol overall"]
    assert capsys.readouterr().out.splitlines()[-2:] == ["save ret-60 metric over iterations",
                                                         "save ret-60 ni3 feature importance"]
    assert os.path.isfile(tmp_path / "m1/results/ret-60/overall/plots/feature_importance_ni3.png")


@pytest.mark.parametrize("drop, at", [
    # the importance figure of the second iteration count, after the sheets of the first
    (("importance", "ni5"), "label column ret-60, iteration count 5"),
    (("insample", "y_true_stats", "ETH"), "label column ret-60, iteration count 2, signal 0, symbol ETH"),
])
def test_a_record_that_falls_short_names_the_figure_the_run_was_at(tmp_path, figure_calls, drop, at):
    rec = make_record(symbols=("BTC", "ETH"), num_iterations=(2, 5))
    entry = rec["details"]["ret-60"]
    for key in drop[:-1]:
        entry = entry[key]
    del entry[drop[-1]]
    with pytest.raises(KeyError) as err:
        model.summarize_and_save_results(str(tmp_path), "m1", rec)
    assert err.value.__notes__ == ["raised while drawing the figures of " + at]


@needs_two_cores
def test_a_failing_figure_drawn_here_while_the_workers_draw_sheets(tmp_path, capsys):
    """The small figures are drawn by the calling process while the workers draw the sheets: an error of one
    of them goes on in the record's order, names its file (with no worker's traceback), and ends the workers."""
    rec = make_record(symbols=("BTC",), num_iterations=(3,), n_in=30, n_out=10)
    for entry in rec["details"]["ret-60"]["importance"]["ni3"].values():
        del entry["split"]
    with pytest.raises(KeyError, match="split") as err:
        model.summarize_and_save_results(str(tmp_path), "m1", rec)
    assert err.value.__notes__ == [f"while drawing {tmp_path}/m1/results/ret-60/overall/plots/feature_importance_ni3.png"]
    assert figure_workers() == set()
    assert capsys.readouterr().out.splitlines()[-1] == "save ret-60 metric over iterations"


class LateFuture:
    """A figure's future whose first timed wait gives up just as the figure completes."""

    def __init__(self, future):
        self.future, self.waited = future, False

    def result(self, timeout=None):
        if not self.waited:
            self.waited = True
            self.future.exception()  # the figure completes ...
            raise TimeoutError()     # ... as the wait gives up
        return self.future.result(timeout)

    def done(self):
        return self.future.done()

    def cancel(self):
        return self.future.cancel()

    def __getattr__(self, name):  # the rest of a future's face (callbacks, waits) is the real one's
        return getattr(self.future, name)


@needs_two_cores
@pytest.mark.parametrize("fault", [None, break_sheet])
def test_a_figure_that_completes_as_its_wait_gives_up_gives_its_own_outcome(tmp_path, capsys, monkeypatch, fault):
    """The sheet is written, or its own error named with its file; never the wait's TimeoutError."""
    from joblib.externals import loky

    class Executor(loky.ProcessPoolExecutor):
        def submit(self, *args, **kwargs):
            return LateFuture(super().submit(*args, **kwargs))

    monkeypatch.setattr(loky, "ProcessPoolExecutor", Executor)
    rec = make_record(symbols=("BTC",), num_iterations=(3,), n_in=30, n_out=10)
    sheet = tmp_path / "m1/results/ret-60/overall/plots/model_performance_ni3_s0.png"
    if fault is None:
        model.summarize_and_save_results(str(tmp_path), "m1", rec)
        assert sheet.is_file()
        assert capsys.readouterr().out.splitlines()[-1] == "save ret-60 ni3 s0 BTC model performance"
        return
    error, text, note = fault(rec)
    with pytest.raises(error, match=text) as err:
        model.summarize_and_save_results(str(tmp_path), "m1", rec)
    assert err.value.__notes__[0] == note.format(root=tmp_path)
    assert figure_workers() == set()


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize("tty", [True, False])
def test_progress_bar_over_the_figures_on_a_terminal(tmp_path, capsys, monkeypatch, figure_calls, tty):
    rec = make_record(symbols=("BTC",), num_iterations=(2,), n_in=5, n_out=5)
    err = Terminal() if tty else io.StringIO()
    monkeypatch.setattr(sys, "stderr", err)
    model.ModelEvaluator(str(tmp_path), "m1").save_plots(rec)
    assert len(figure_calls) == 4
    assert capsys.readouterr().out == ""        # the lines are the figures' own
    if not tty:
        assert err.getvalue() == ""
        return
    shown = [line.replace("\x1b[2K", "") for line in err.getvalue().replace("\r", "\n").split("\n") if line.strip("\x1b[2K")]
    assert [line.split("| ")[-1] for line in shown] == ["0/4", "1/4", "2/4", "3/4", "4/4"]
    assert shown[-1] == "100% |" + "\u2588" * 100 + "| 4/4" and err.getvalue().endswith("4/4\n")


# ---- the workers end with their summary ------------------------------------------------------------

@needs_two_cores
def test_figure_workers_end_with_their_summary(tmp_path, capsys, cores, monkeypatch):
    """Each summary starts its workers before its first step and ends them before it returns (a worker that
    has drawn a sheet holds part of its memory while it idles); the next summary starts new ones and writes the same files, and
    a summary that fails ends them too."""
    rec = make_record(symbols=("BTC",), num_iterations=(3,), n_in=30, n_out=10)
    during = []
    real = model.ModelEvaluator.save_models

    def save_models(self, model_evaluations):  # a step between the workers' start and the figures
        during.append(figure_workers())
        return real(self, model_evaluations)

    monkeypatch.setattr(model.ModelEvaluator, "save_models", save_models)
    for name in ("a", "b"):
        model.summarize_and_save_results(str(tmp_path / name), "m1", rec)
        assert during[-1] and figure_workers() == set()
    assert during[0] & during[1] == set()
    assert written(str(tmp_path / "a")) == written(str(tmp_path / "b"))

    broken = copy_record(rec)
    error, text, _ = break_sheet(broken)
    with pytest.raises(error, match=text):
        model.summarize_and_save_results(str(tmp_path / "c"), "m1", broken)
    assert during[-1] and figure_workers() == set()
    capsys.readouterr()


@pytest.mark.parametrize("n_cores", [1, None])
def test_a_summary_leaves_no_figure_for_the_garbage_collector(tmp_path, capsys, cores, n_cores):
    """A summary's figures, canvases and renderers (a sheet's holds about a gigabyte) are freed as it goes,
    and so are its run of figures and its pool: with the collector off, three summaries leave none alive."""
    import gc

    from concurrent.futures import Executor, Future
    from matplotlib.artist import Artist
    from matplotlib.backend_bases import FigureCanvasBase, RendererBase

    rec = make_record(symbols=(), num_iterations=(2,), n_in=30, n_out=10)
    held = (Artist, FigureCanvasBase, RendererBase, Future, Executor)
    gc.collect()
    # what earlier tests of this process left (joblib's reusable executor, say) is not the summaries'
    earlier = [o for o in gc.get_objects() if isinstance(o, held)]  # held, so no id of theirs is taken again
    before = {id(o) for o in earlier}
    gc.disable()
    try:
        with cores(n_cores):
            for name in ("a", "b", "c"):
                model.summarize_and_save_results(str(tmp_path), name, rec)
        alive = sorted(type(o).__name__ for o in gc.get_objects() if isinstance(o, held) and id(o) not in before)
    finally:
        gc.enable()
    assert alive == []
    assert len(files_under(tmp_path / "c" / "results" / "ret-60" / "overall" / "plots")) == 3
    capsys.readouterr()


# ---- the PNG files of figures ------------------------------------------------------------------------

def check_png_stream(source):
    """Every chunk's checksum, and the image data as one zlib stream whose own checksum holds and which
    ends exactly after the filtered rows."""
    import struct
    import zlib

    data = open(source, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    at, idat, width, height = 8, [], 0, 0
    while at < len(data):
        (size,) = struct.unpack(">I", data[at:at + 4])
        kind, body = data[at + 4:at + 8], data[at + 8:at + 8 + size]
        assert struct.unpack(">I", data[at + 8 + size:at + 12 + size])[0] == zlib.crc32(kind + body), kind
        if kind == b"IHDR":
            width, height = struct.unpack(">II", body[:8])
        elif kind == b"IDAT":
            idat.append(body)
        at += 12 + size
    d = zlib.decompressobj()
    rows = d.decompress(b"".join(idat))
    assert d.eof and d.unused_data == b"" and len(rows) == height * (width * 4 + 1)


def png_pixels(source, by_matplotlib=True):
    """(pixels as PIL decodes them, as Matplotlib reads them, the file's mode, dpi and text) of a PNG file;
    without `by_matplotlib`, None for Matplotlib's reading (a float copy of a whole sheet takes seconds)."""
    import matplotlib.pyplot as plt
    from PIL import Image

    Image.MAX_IMAGE_PIXELS = None
    with Image.open(source) as image:
        info = {k: v for k, v in image.info.items() if k in ("dpi", "Software")}
        return (np.asarray(image.convert("RGBA")), plt.imread(source) if by_matplotlib else None, image.mode,
                info)


def noise_figure(width, height, seed=0):
    """A figure holding one image of random RGBA pixels (incompressible) of width x height pixels at 300 dpi."""
    import matplotlib.pyplot as plt

    fig = plt.figure(figsize=(width / 300, height / 300))
    fig.figimage(np.random.default_rng(seed).integers(0, 256, size=(height, width, 4), dtype=np.uint8))
    return fig


def chart_figure(layout=None):
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(4, 3), layout=layout)
    ax.plot(np.sin(np.linspace(0, 20, 500)), label="sin")
    ax.legend(loc="upper left")
    ax.set_title("a chart")
    return fig


FIGURES_TO_ENCODE = {
    "chart": chart_figure,
    "chart with a layout engine": lambda: chart_figure("constrained"),
    "one pixel": lambda: noise_figure(1, 1),
    "rows wider than the deflate window": lambda: noise_figure(9000, 3),
    "several bands of rows, incompressible": lambda: noise_figure(1500, 1000),
}


@pytest.mark.parametrize("make", FIGURES_TO_ENCODE.values(), ids=FIGURES_TO_ENCODE.keys())
def test_a_figure_png_has_the_pixels_savefig_writes(tmp_path, monkeypatch, make):
    """The module's PNG of a figure against Pillow's (savefig's own writer): the same pixels, mode, resolution
    and text, read by Pillow and by Matplotlib; one thread or many, the same bytes."""
    import matplotlib.pyplot as plt
    from parvane._ext import tools

    fig = make()
    try:
        path, reference = tmp_path / "f.png", tmp_path / "reference.png"
        fig.savefig(reference, dpi=300, bbox_inches="tight")
        monkeypatch.delenv("OMP_NUM_THREADS", raising=False)
        tools.save_data(fig, "", "figure", str(path))
        check_png_stream(path)
        ours, theirs = png_pixels(path), png_pixels(reference)
        assert ours[0].shape == theirs[0].shape and np.array_equal(ours[0], theirs[0])
        assert np.array_equal(ours[1], theirs[1]) and ours[2:] == theirs[2:] == ("RGBA", ours[3])
        assert ours[3]["Software"].startswith("Matplotlib version")
        monkeypatch.setenv("OMP_NUM_THREADS", "1")
        tools.save_data(fig, "", "figure", str(tmp_path / "one_thread.png"))
        assert (tmp_path / "one_thread.png").read_bytes() == path.read_bytes()
    finally:
        plt.close(fig)


def test_a_performance_sheet_png_has_the_pixels_savefig_writes(tmp_path, monkeypatch):
    """A real sheet (24 x 72 inches at 300 dpi, many bands): the pixels of savefig's own PNG."""
    from parvane._ext import tools

    rec = make_record(symbols=("BTC",), num_iterations=(3,), n_in=60, n_out=20)
    real, saved = tools.save_data, {}

    def save_data(data, content, dtype, save_path, ni=-1):
        if dtype == "figure":
            data.savefig(str(tmp_path / "reference.png"), dpi=300, bbox_inches="tight")
            saved["path"] = save_path
        return real(data, content, dtype, save_path, ni)

    monkeypatch.setattr(tools, "save_data", save_data)
    ev = model.ModelEvaluator(str(tmp_path), "m1")
    ev.make_results_dirs(rec)
    frames, stats = sheet_inputs(rec)
    ev.plot_model_performance(*frames, *stats, str(tmp_path), "m1", "ret-60", 3, 0, "overall")
    check_png_stream(saved["path"])
    ours, theirs = png_pixels(saved["path"], False), png_pixels(tmp_path / "reference.png", False)
    assert ours[0].shape[0] > 15000 and np.array_equal(ours[0], theirs[0]) and ours[2:] == theirs[2:]
