"""The model info store on hand-made model directories: the index, the narrowing by horizon, iteration
count and signal index, the JSON meta loaders, and the export."""

import json
import math
import os
import warnings

import numpy as np
import pytest

from parvane._ext import model

META_KEYS = ["data_issues", "feature_comparison", "feature_plan", "log", "task_runs", "feature_importance",
             "full_features_stats", "init_score", "metric_over_iterations", "X_scaler_stats", "y_scaler_stats"]


def model_text(tag):
    """The smallest whole LightGBM model text (one constant tree), carrying `tag` as its feature's name."""
    tree = "Tree=0\nnum_leaves=1\nnum_cat=0\nleaf_value=0.5\nshrinkage=1\n\n\n"
    return (f"tree\nversion=v4\nnum_class=1\nnum_tree_per_iteration=1\nlabel_index=0\nmax_feature_idx=0\n"
            f"objective=regression\nfeature_names={tag}\nfeature_infos=none\ntree_sizes={len(tree)}\n\n"
            f"{tree}end of trees\n\nparameters:\nend of parameters\n\npandas_categorical:null\n")


def write(root, rel, content=None):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as fh:
        if content is None and "/boosters/" in rel:
            fh.write(model_text(rel))  # the export copies only whole model texts
        elif content is None:
            fh.write(rel)  # a file's own relative path: copies can be traced back
        elif isinstance(content, str):
            fh.write(content)
        else:
            json.dump(content, fh, indent=4)
    return path


def stats_entry(v):
    return {"count": 3.0, "mean": v, "std": None, "50%": v, "skew": float("nan")}


def meta_contents(labels=("ret-30", "ret-60"), counts=(10, 100), signals=(0, 1)):
    def per_label(fn):
        return {lc: fn(lc) for lc in labels}
    return {
        "feature_importance.json": per_label(lambda lc: {f"ni{k}": {"f|a": {"gain": 1.5, "split": 2}} for k in counts}),
        "full_features_stats.json": per_label(lambda lc: {
            "spec": {"dropped_features": ["f|z"]},
            "stats": {"feature": {"f|b": {"overall": {"insample": stats_entry(1.0), "outsample": stats_entry(2.0)}},
                                  "f|a": {"overall": {"insample": stats_entry(1.0), "outsample": stats_entry(2.0)}}},
                      "label": {"overall": {"insample": stats_entry(0.5), "outsample": stats_entry(0.6)}},
                      "prediction": {f"ni{k}": {f"s{i}": {"overall": {"insample": stats_entry(k), "outsample": {}}}
                                                for i in signals} for k in counts}}}),
        "init_score.json": per_label(lambda lc: {"overall": [0.25]}),
        "metric_over_iterations.json": per_label(lambda lc: {"train": {"l2": [5, 4, 3, 2, 1], "nll": [1, 2]},
                                                             "test": {"l2": [6, 5, 4, 3, 2]}}),
        "X_scaler_stats.json": per_label(lambda lc: {"lower": {"overall": {"f|a": -1.0}},
                                                     "upper": {"overall": {"f|a": 1.0}}}),
        "data_issues.json": {"20240101": {"BTC": ["x"]}},
        "task_runs.json": {"overall": {"N": 1}},
        "log.txt": "a log\n",
    }


def make_model_dir(root, labels=("ret-30", "ret-60"), symbols=("BTC", "ETH"), counts=(10, 100), signals=(0, 1),
                   scripts=True):
    """A model directory as a training run leaves it, plus the caller's scripts folder."""
    root = str(root)
    for name, content in meta_contents(labels, counts, signals).items():
        write(root, f"results/meta/{name}", content if name.endswith(".json") or name == "log.txt" else None)
    for lc in labels:
        base = f"results/{lc}/overall"
        write(root, f"{base}/boosters/raw_model.txt")
        write(root, f"{base}/boosters/model.txt")
        write(root, f"{base}/plots/metric_over_iterations.png")
        for k in counts:
            write(root, f"{base}/boosters/raw_model_ni{k}.txt")
            write(root, f"{base}/boosters/model_ni{k}.txt")
            write(root, f"{base}/plots/feature_importance_ni{k}.png")
            for i in signals:
                write(root, f"{base}/plots/model_performance_ni{k}_s{i}.png")
        for sym in symbols:
            base = f"results/{lc}/{sym}"
            write(root, f"{base}/boosters/model.txt")
            for k in counts:
                write(root, f"{base}/boosters/model_ni{k}.txt")
                for i in signals:
                    write(root, f"{base}/plots/model_performance_ni{k}_s{i}.png")
    if scripts:
        write(root, "scripts/run.py", "print('hi')\n")
        write(root, "scripts/conf/params.json", {"a": 1})
    return root


def files_under(root):
    out = {}
    for dirpath, _, names in os.walk(root):
        for n in names:
            p = os.path.join(dirpath, n)
            with open(p, "rb") as fh:
                out[os.path.relpath(p, root)] = fh.read()
    return out


def dirs_under(root):
    return sorted(os.path.relpath(d, root) for d, _, _ in os.walk(root))


@pytest.fixture
def model_dir(tmp_path):
    return make_model_dir(tmp_path / "m")


def load(md, *selectors):
    info = model.ModelInfo(md, *(list(selectors) + [None] * (3 - len(selectors))))
    info.load_all()
    return info.info_dict


# ---- the index --------------------------------------------------------------------------------

def test_whole_index_of_a_training_run(model_dir):
    info = load(model_dir)
    md = model_dir
    assert info["scripts"] == md + "/scripts"
    results = info["results"]
    assert list(results)[0] == "meta"
    assert list(results)[1:] == [n for n in os.listdir(md + "/results") if n.startswith("ret-")]
    meta = results["meta"]
    assert list(meta) == META_KEYS
    assert meta["log"] == md + "/results/meta/log.txt"
    assert meta["data_issues"] == md + "/results/meta/data_issues.json"
    assert meta["feature_comparison"] is None and meta["feature_plan"] is None and meta["y_scaler_stats"] is None
    # statistics keep the file's member order and read NaN back as a number
    feats = meta["full_features_stats"]["ret-60"]["stats"]["feature"]
    assert list(feats) == ["f|b", "f|a"]
    assert math.isnan(feats["f|a"]["overall"]["insample"]["skew"])

    listing = [n for n in os.listdir(md + "/results/ret-30") if n != "overall"]
    for lc in ("ret-30", "ret-60"):
        assert list(results[lc]) == ["overall"] + listing
        ob = f"{md}/results/{lc}/overall/boosters"
        op = f"{md}/results/{lc}/overall/plots"
        overall = results[lc]["overall"]
        assert overall["boosters"] == {"raw_ni0": ob + "/raw_model.txt", "ni0": ob + "/model.txt",
                                       "raw_ni10": ob + "/raw_model_ni10.txt", "ni10": ob + "/model_ni10.txt",
                                       "raw_ni100": ob + "/raw_model_ni100.txt", "ni100": ob + "/model_ni100.txt"}
        assert list(overall["boosters"])[:2] == ["raw_ni0", "ni0"]
        assert overall["plots"]["metric_over_iterations"] == op + "/metric_over_iterations.png"
        assert overall["plots"]["feature_importance"] == {"ni10": op + "/feature_importance_ni10.png",
                                                          "ni100": op + "/feature_importance_ni100.png"}
        # the trailing "_" keeps count 10 from taking the figures of count 100
        assert sorted(overall["plots"]["model_performance"]["ni10"]) == [
            op + "/model_performance_ni10_s0.png", op + "/model_performance_ni10_s1.png"]
        for sym in ("BTC", "ETH"):
            sb = f"{md}/results/{lc}/{sym}/boosters"
            sp = f"{md}/results/{lc}/{sym}/plots"
            entry = results[lc][sym]
            assert entry["boosters"] == {"ni0": sb + "/model.txt", "ni10": sb + "/model_ni10.txt",
                                         "ni100": sb + "/model_ni100.txt"}
            assert list(entry["boosters"])[0] == "ni0"
            assert sorted(entry["plots"]["model_performance"]["ni100"]) == [
                sp + "/model_performance_ni100_s0.png", sp + "/model_performance_ni100_s1.png"]
    # no two label columns share an entry
    assert results["ret-30"]["BTC"] is not results["ret-60"]["BTC"]


def test_load_all_twice_gives_equal_index_and_trailing_slash_keeps_files(model_dir):
    a = load(model_dir)
    assert load(model_dir) == a
    b = load(model_dir + "/")
    path = b["results"]["ret-60"]["overall"]["boosters"]["raw_ni0"]
    assert "//results" in path and os.path.isfile(path)


def test_only_folders_are_label_columns_and_symbols_hidden_names_included(tmp_path):
    md = make_model_dir(tmp_path / "m", labels=("ret-60",), symbols=("BTC",))
    write(md, "results/ret-90.txt")          # a file named like a label column
    write(md, "results/ret_decay-60,2")       # not a label column at all
    write(md, "results/ret-60/README")       # a stray file among the symbols
    os.makedirs(f"{md}/results/ret-60/.ETH/boosters")  # a symbol may begin with "."
    info = load(md)
    assert [k for k in info["results"] if k != "meta"] == ["ret-60"]
    assert list(info["results"]["ret-60"])[0] == "overall"
    assert sorted(info["results"]["ret-60"]) == [".ETH", "BTC", "overall"]


def test_a_directory_without_label_columns_indexes_and_refuses_export(tmp_path):
    md = str(tmp_path / "m")
    write(md, "results/meta/log.txt", "x")
    info = model.ModelInfo(md, None, None, None)
    info.load_all()
    assert list(info.info_dict["results"]) == ["meta"]
    with pytest.raises(ValueError, match="no label column"):
        info.save_all(str(tmp_path / "out"))
    assert not os.path.exists(tmp_path / "out")


@pytest.mark.parametrize("stem", ["results", "meta", "all", "overall", "scripts", "evaluated_symbols", "notes"])
def test_meta_names_without_a_meta_loader_are_left_with_a_printed_line(model_dir, stem, capsys):
    write(model_dir, f"results/meta/{stem}.json", {})
    info = model.ModelInfo(model_dir, None, None, None)
    info.load_all()
    assert list(info.info_dict["results"]["meta"]) == META_KEYS
    assert info.info_dict["results"]["meta"]["init_score"] is not None
    assert capsys.readouterr().out == f"ignored in '{model_dir}/results': no meta loader reads it: meta/{stem}.json\n"


def test_hidden_names_and_other_extensions_in_the_meta_folder(tmp_path):
    md = make_model_dir(tmp_path / "m", labels=("ret-60",), symbols=())
    os.remove(md + "/results/meta/data_issues.json")
    write(md, "results/meta/.DS_Store", "junk")
    write(md, "results/meta/.nfs0001", "junk")
    write(md, "results/meta/data_issues.old.json", {"old": 1})   # no data_issues.json beside it
    write(md, "results/meta/task_runs.bak", "x")                # task_runs.json is there
    info = load(md)
    meta = info["results"]["meta"]
    assert meta["data_issues"] is None
    assert meta["task_runs"] == md + "/results/meta/task_runs.json"


def test_a_json_stem_with_another_extension_alone_fails_on_the_missing_file(tmp_path):
    md = make_model_dir(tmp_path / "m", labels=("ret-60",), symbols=())
    os.remove(md + "/results/meta/init_score.json")
    write(md, "results/meta/init_score.bak", "x")
    with pytest.raises(FileNotFoundError, match="init_score.json"):
        load(md)


@pytest.mark.parametrize("missing, error", [("results", FileNotFoundError), ("results/meta", FileNotFoundError),
                                            ("results/ret-60/overall/boosters", FileNotFoundError),
                                            ("results/ret-60/BTC/boosters", FileNotFoundError)])
def test_missing_folders_fail_with_the_file_system_error(tmp_path, missing, error):
    import shutil
    md = make_model_dir(tmp_path / "m", labels=("ret-60",), symbols=("BTC",))
    shutil.rmtree(os.path.join(md, missing))
    with pytest.raises(error, match=missing.split("/")[-1]):
        load(md)


def test_only_files_that_exist_are_indexed_and_the_export_copies_what_is_there(tmp_path):
    md = make_model_dir(tmp_path / "m", labels=("ret-60",), symbols=("BTC",), counts=(7,), signals=(0,))
    ob = md + "/results/ret-60/overall/boosters"
    sb = md + "/results/ret-60/BTC/boosters"
    os.rename(ob + "/raw_model_ni7.txt", ob + "/raw_model_ni007.txt")  # its count's rebuilt name names nothing
    os.rename(sb + "/model_ni7.txt", sb + "/model_ni007.txt")
    os.remove(ob + "/model.txt")
    os.remove(md + "/results/ret-60/overall/plots/metric_over_iterations.png")
    os.remove(md + "/results/ret-60/overall/plots/feature_importance_ni7.png")
    info = load(md)
    overall = info["results"]["ret-60"]["overall"]
    assert overall["boosters"] == {"raw_ni0": ob + "/raw_model.txt", "ni7": ob + "/model_ni7.txt"}
    assert overall["plots"]["metric_over_iterations"] is None
    assert overall["plots"]["feature_importance"] == {}
    assert info["results"]["ret-60"]["BTC"]["boosters"] == {"ni0": sb + "/model.txt"}
    # the figures of count 7 are still indexed and exported
    out = str(tmp_path / "out")
    model.load_and_save_model_info(md, output_dir=out)
    copied = files_under(out)
    assert "results/ret-60/overall/plots/model_performance_ni7_s0.png" in copied
    assert "results/ret-60/BTC/plots/model_performance_ni7_s0.png" in copied
    assert "results/ret-60/overall/boosters/model_ni7.txt" in copied
    assert "results/ret-60/BTC/boosters/model.txt" in copied


# ---- narrowing ---------------------------------------------------------------------------------

@pytest.mark.parametrize("selectors, same_as, said", [
    ((None, 100, 1), (), "num_iteration=100 and signal_idx=1 given without pred_horizon narrow nothing"),
    ((None, None, 0), (), "signal_idx=0 given without pred_horizon narrows nothing"),
    ((60, None, 1), (60,), "signal_idx=1 given without num_iteration narrows nothing"),
])
def test_a_selector_without_the_one_above_it_narrows_nothing_and_says_so(model_dir, selectors, same_as, said):
    with pytest.warns(UserWarning, match=said) as caught:
        info = load(model_dir, *selectors)
    assert len(caught) == 1
    assert info == load(model_dir, *same_as)
    with warnings.catch_warnings():
        warnings.simplefilter("error")   # selectors given in order are applied without a word
        load(model_dir, 60, 100, 1)


def test_horizon_only_keeps_one_label_column_whole(model_dir):
    whole = load(model_dir)
    info = load(model_dir, 60)
    assert list(info["results"]) == ["meta", "ret-60"]
    assert info["results"]["ret-60"] == whole["results"]["ret-60"]
    for key in ("feature_importance", "full_features_stats", "init_score", "metric_over_iterations",
                "X_scaler_stats"):
        assert info["results"]["meta"][key] == {"ret-60": whole["results"]["meta"][key]["ret-60"]}
    assert info["results"]["meta"]["log"] == whole["results"]["meta"]["log"]


@pytest.mark.parametrize("horizon", [60, "60"])
def test_horizon_text_form(model_dir, horizon):
    assert list(load(model_dir, horizon)["results"]) == ["meta", "ret-60"]


@pytest.mark.parametrize("texts", [("60", None, None), ("60", 100, "0"), (60, 100, "1")])
def test_selectors_given_as_texts_select_as_their_numbers(model_dir, texts):
    """A selector completes its key by its text form: "60" names ret-60 as 60 does, "0" names s0."""
    numbers = tuple(None if t is None else int(t) for t in texts)
    assert load(model_dir, *texts) == load(model_dir, *numbers)


@pytest.mark.parametrize("texts", [("60", "100", None), ("60", "100", "1"), (60, "100", 1)])
def test_an_iteration_count_that_is_no_integer_cannot_cut_the_metric_histories(model_dir, texts):
    """The metric histories keep the first num_iteration values: a count, so "100" is a type error
    naming it, not the lists cut by what it spells."""
    with pytest.raises(TypeError, match=r"^num_iteration must be an integer, .*, got " + repr(texts[1])):
        load(model_dir, *texts)


# a float keeps its text in the key: 60.0 names "ret-60.0", which the directory lacks
@pytest.mark.parametrize("selectors", [(90, None, None), (90, 10, None), (60.0, None, None),
                                       (np.float64(60.0), 10, None), (60.5, None, None)])
def test_a_horizon_that_names_no_label_column_raises_key_error(tmp_path, selectors):
    # no meta files that would fail first: the folders alone decide
    md = make_model_dir(tmp_path / "m", labels=("ret-60",))
    for name in os.listdir(md + "/results/meta"):
        os.remove(md + "/results/meta/" + name)
    with pytest.raises(KeyError, match="ret-" + str(selectors[0])):
        load(md, *selectors)


def test_iteration_and_signal_narrowing(model_dir):
    write(model_dir, "results/ret-60/overall/plots/model_performance_ni100_s11.png")
    write(model_dir, "results/ret-60/BTC/plots/model_performance_ni100_s11.png")
    md = model_dir
    info = load(md, 60, 100)
    overall = info["results"]["ret-60"]["overall"]
    ob = md + "/results/ret-60/overall/boosters"
    op = md + "/results/ret-60/overall/plots"
    assert overall["boosters"] == {"raw_ni0": ob + "/raw_model.txt", "ni0": ob + "/model.txt",
                                   "raw_ni100": ob + "/raw_model_ni100.txt", "ni100": ob + "/model_ni100.txt"}
    assert overall["plots"]["feature_importance"] == {"ni100": op + "/feature_importance_ni100.png"}
    assert sorted(overall["plots"]["model_performance"]["ni100"]) == sorted(
        op + f"/model_performance_ni100_s{i}.png" for i in ("0", "1", "11"))
    assert list(overall["plots"]["model_performance"]) == ["ni100"]
    btc = info["results"]["ret-60"]["BTC"]
    assert list(btc["boosters"]) == ["ni0", "ni100"]
    stats = info["results"]["meta"]["full_features_stats"]["ret-60"]
    assert list(stats["stats"]["prediction"]) == ["ni100"]
    assert list(stats["stats"]["prediction"]["ni100"]) == ["s0", "s1"]
    assert list(info["results"]["meta"]["feature_importance"]["ret-60"]) == ["ni100"]

    info = load(md, 60, 100, 1)
    figs = info["results"]["ret-60"]["overall"]["plots"]["model_performance"]["ni100"]
    assert figs == [op + "/model_performance_ni100_s1.png"]
    assert info["results"]["ret-60"]["ETH"]["plots"]["model_performance"]["ni100"] == [
        md + "/results/ret-60/ETH/plots/model_performance_ni100_s1.png"]
    assert list(info["results"]["meta"]["full_features_stats"]["ret-60"]["stats"]["prediction"]["ni100"]) == ["s1"]


def test_an_iteration_count_that_the_directory_lacks_raises_key_error(model_dir):
    with pytest.raises(KeyError, match="ni50"):
        load(model_dir, 60, 50)


def test_count_zero_selects_the_raw_model_file_of_iteration_zero(tmp_path):
    md = make_model_dir(tmp_path / "m", labels=("ret-60",), symbols=("BTC",), counts=(0, 10), signals=(0,))
    info = load(md, 60, 0)
    ob = md + "/results/ret-60/overall/boosters"
    overall = info["results"]["ret-60"]["overall"]
    assert overall["boosters"] == {"raw_ni0": ob + "/raw_model_ni0.txt", "ni0": ob + "/model_ni0.txt"}
    assert list(overall["plots"]["model_performance"]) == ["ni0"]
    # the figures of count 0 stay in the index but are never exported
    out = str(tmp_path / "out")
    info_obj = model.ModelInfo(md, 60, 0, None)
    info_obj.load_all()
    info_obj.save_all(out)
    copied = files_under(out)
    assert sorted(k for k in copied if "/overall/" in k) == [
        "results/ret-60/overall/boosters/model_ni0.txt", "results/ret-60/overall/boosters/raw_model_ni0.txt",
        "results/ret-60/overall/plots/metric_over_iterations.png"]
    assert copied["results/ret-60/overall/boosters/raw_model_ni0.txt"] == \
        model_text("results/ret-60/overall/boosters/raw_model_ni0.txt").encode()


def test_count_zero_without_its_files_raises_key_error(model_dir):
    with pytest.raises(KeyError, match="ni0"):
        load(model_dir, 60, 0)


def test_unparsable_booster_name_raises_value_error(model_dir):
    write(model_dir, "results/ret-60/BTC/boosters/model_ni5_old.txt")
    with pytest.raises(ValueError, match="model_ni5_old.txt"):
        load(model_dir)


# ---- the JSON meta loaders ----------------------------------------------------------------------

@pytest.mark.parametrize("num_iteration, expected", [
    (3, {"train": {"l2": [5, 4, 3], "nll": [1, 2]}, "test": {"l2": [6, 5, 4]}}),
    (0, {"train": {"l2": [5, 4, 3, 2, 1], "nll": [1, 2]}, "test": {"l2": [6, 5, 4, 3, 2]}}),
    (-2, {"train": {"l2": [5, 4, 3, 2, 1], "nll": [1, 2]}, "test": {"l2": [6, 5, 4, 3, 2]}}),
    (np.int64(3), {"train": {"l2": [5, 4, 3], "nll": [1, 2]}, "test": {"l2": [6, 5, 4]}}),
])
def test_metric_history_cut(tmp_path, num_iteration, expected):
    assert metric_history_cut(tmp_path, num_iteration) == {"ret-60": expected}


def metric_history_cut(tmp_path, num_iteration):
    md = str(tmp_path / "m")
    write(md, "results/meta/metric_over_iterations.json", meta_contents()["metric_over_iterations.json"])
    info = model.ModelInfo(md, 60, num_iteration, 1)
    info.info_dict = {"results": {"meta": {"metric_over_iterations": None}}}
    info.load_metric_over_iterations()
    return info.info_dict["results"]["meta"]["metric_over_iterations"]


@pytest.mark.parametrize("num_iteration", ["3", 3.0, "-2"])
def test_the_metric_history_cut_takes_only_an_integer_count(tmp_path, num_iteration):
    """The cut keeps the first num_iteration values: a text or a float is a type error naming it (a text used to
    cut by its digits, "3" as 3)."""
    with pytest.raises(TypeError, match=r"^num_iteration must be an integer, .*, got " + repr(num_iteration)):
        metric_history_cut(tmp_path, num_iteration)


@pytest.mark.parametrize("loader", ["load_init_score", "load_X_scaler_stats", "load_y_scaler_stats",
                                    "load_feature_importance", "load_full_features_stats",
                                    "load_metric_over_iterations"])
def test_json_loader_failures_keep_the_entry(tmp_path, loader):
    stem = loader[len("load_"):]
    md = str(tmp_path / "m")
    write(md, f"results/meta/{stem}.json", {"ret-30": {}})
    info = model.ModelInfo(md, 60, None, None)
    info.info_dict = {"results": {"meta": {stem: "before"}}}
    with pytest.raises(KeyError, match="ret-60"):
        getattr(info, loader)()
    assert info.info_dict["results"]["meta"][stem] == "before"
    with pytest.raises(TypeError):
        getattr(info, loader)(1)


@pytest.mark.parametrize("loader", ["load_init_score", "load_X_scaler_stats", "load_feature_importance",
                                    "load_full_features_stats", "load_metric_over_iterations"])
def test_json_loaders_name_a_float_horizon_with_its_decimal_point(tmp_path, loader):
    stem = loader[len("load_"):]
    md = str(tmp_path / "m")
    write(md, f"results/meta/{stem}.json", {"ret-60": {}})
    info = model.ModelInfo(md, 60.0, None, None)
    info.info_dict = {"results": {"meta": {stem: None}}}
    with pytest.raises(KeyError) as err:
        getattr(info, loader)()
    assert err.value.args == ("ret-60.0",)


def test_label_loaders_cut_only_their_own_entry_and_keep_nulls(tmp_path):
    md = str(tmp_path / "m")
    write(md, "results/meta/init_score.json", {"ret-30": {"overall": [0.1]}, "ret-60": None})
    info = model.ModelInfo(md, 60, None, None)
    info.info_dict = {"results": {"meta": {"init_score": None, "y_scaler_stats": "untouched"}}}
    info.load_init_score()
    assert info.info_dict["results"]["meta"] == {"init_score": {"ret-60": None}, "y_scaler_stats": "untouched"}
    info.pred_horizon = None
    info.load_init_score()
    assert list(info.info_dict["results"]["meta"]["init_score"]) == ["ret-30", "ret-60"]


def test_loaders_need_the_index(model_dir):
    info = model.ModelInfo(model_dir, None, None, None)
    for op in (info.load_meta, info.load_overall, info.load_init_score, info.load_scripts):
        with pytest.raises(AttributeError, match="info_dict"):
            op()


# ---- the export -------------------------------------------------------------------------------

def test_whole_export(model_dir, tmp_path, capsys):
    out = str(tmp_path / "out")
    info = model.load_and_save_model_info(model_dir, output_dir=out)
    assert capsys.readouterr().out == ""
    assert isinstance(info, model.ModelInfo)
    src, dst = files_under(model_dir), files_under(out)
    assert set(dst) == set(src) | {".parvane_lock", "parvane_record.json"}   # the export's lock and record
    for rel, data in src.items():
        if rel.startswith("results/meta/") and rel.endswith(".json") and not rel.endswith(("data_issues.json",
                                                                                              "task_runs.json")):
            assert json.loads(dst[rel]) == json.loads(data), rel
            assert dst[rel].decode().startswith("{\n    \"ret-")
        else:
            assert dst[rel] == data, rel
    # the copy opens as a model directory and indexes alike
    again = load(out)
    assert json.dumps(again["results"]["meta"]["init_score"]) == json.dumps(info.info_dict["results"]["meta"]["init_score"])


def test_narrowed_export(model_dir, tmp_path):
    write(model_dir, "results/ret-60/BTC/plots/model_performance_ni100_s11.png")
    out = str(tmp_path / "out")
    model.load_and_save_model_info(model_dir, 60, 100, 1, out)
    got = sorted(files_under(out))
    expected = sorted(
        ["scripts/run.py", "scripts/conf/params.json", ".parvane_lock", "parvane_record.json"]
        + [f"results/meta/{n}" for n in ("data_issues.json", "task_runs.json", "log.txt", "feature_importance.json",
                                         "full_features_stats.json", "init_score.json",
                                         "metric_over_iterations.json", "X_scaler_stats.json")]
        + [f"results/ret-60/overall/boosters/{n}" for n in ("raw_model.txt", "model.txt", "raw_model_ni100.txt",
                                                             "model_ni100.txt")]
        + [f"results/ret-60/overall/plots/{n}" for n in ("metric_over_iterations.png", "feature_importance_ni100.png",
                                                          "model_performance_ni100_s1.png")]
        + [f"results/ret-60/{s}/boosters/{n}" for s in ("BTC", "ETH") for n in ("model.txt", "model_ni100.txt")]
        + [f"results/ret-60/{s}/plots/model_performance_ni100_s1.png" for s in ("BTC", "ETH")])
    assert got == expected
    with open(out + "/results/meta/metric_over_iterations.json") as fh:
        assert json.load(fh) == {"ret-60": {"train": {"l2": [5, 4, 3, 2, 1], "nll": [1, 2]},
                                            "test": {"l2": [6, 5, 4, 3, 2]}}}
    assert "ret-30" not in dirs_under(out + "/results")
    # the narrowed copy reopens and narrows no further
    again = load(out)
    assert list(again["results"]["meta"]["full_features_stats"]["ret-60"]["stats"]["prediction"]["ni100"]) == ["s1"]


def test_export_without_scripts_folder(tmp_path):
    md = make_model_dir(tmp_path / "m", labels=("ret-60",), symbols=(), scripts=False)
    out = str(tmp_path / "out")
    info = model.load_and_save_model_info(md, output_dir=out)
    assert info.info_dict["scripts"] is None
    assert not os.path.exists(out + "/scripts")
    assert os.path.isfile(out + "/results/ret-60/overall/boosters/raw_model.txt")


def test_export_into_an_existing_copy_replaces_and_removes_nothing(model_dir, tmp_path):
    out = str(tmp_path / "out")
    model.load_and_save_model_info(model_dir, output_dir=out)
    write(out, "scripts/extra.py", "kept")
    write(out, "results/meta/feature_plan.json", {"kept": True})
    with open(model_dir + "/scripts/run.py", "w") as fh:
        fh.write("changed")
    model.load_and_save_model_info(model_dir, output_dir=out)
    got = files_under(out)
    assert got["scripts/run.py"] == b"changed"
    assert got["scripts/extra.py"] == b"kept"
    assert json.loads(got["results/meta/feature_plan.json"]) == {"kept": True}


@pytest.mark.parametrize("output_dir", [None, "", 0])
def test_no_output_dir_exports_nothing(model_dir, tmp_path, output_dir):
    before = set(os.listdir(tmp_path))
    model.load_and_save_model_info(model_dir, output_dir=output_dir)
    assert set(os.listdir(tmp_path)) == before


def test_make_output_dirs(model_dir, tmp_path):
    info = model.ModelInfo(model_dir, None, None, None)
    info.load_all()
    out = str(tmp_path / "a" / "b")
    info.make_output_dirs(out)
    symbols = [n for n in os.listdir(model_dir + "/results/ret-30") if n != "overall"]
    expected = {".", "results", "results/meta"}
    for lc in ("ret-30", "ret-60"):
        expected.add(f"results/{lc}")
        for s in ["overall"] + symbols:
            expected |= {f"results/{lc}/{s}", f"results/{lc}/{s}/boosters", f"results/{lc}/{s}/plots"}
    assert set(dirs_under(out)) == expected
    info.make_output_dirs(out)  # again: no error, no change
    assert set(dirs_under(out)) == expected

    info = model.ModelInfo(model_dir, 90, None, None)
    info.initialize_info_dict()
    with pytest.raises(KeyError, match="ret-90"):
        info.make_output_dirs(str(tmp_path / "c"))
    assert not os.path.exists(tmp_path / "c")


def test_export_step_order_and_dispatch_by_name(model_dir, tmp_path, monkeypatch):
    calls = []
    cls = model.ModelInfo

    class Traced(cls):
        pass
    for name in ["make_output_dirs", "save_scripts", "save_meta", "save_overall", "save_evaluated_symbols"] + [
            "save_" + k for k in META_KEYS]:
        def traced(self, output_dir, _name=name):
            calls.append(_name)
            return getattr(cls, _name)(self, output_dir)
        setattr(Traced, name, traced)
    info = Traced(model_dir, None, None, None)
    info.load_all()
    info.save_all(str(tmp_path / "out"))
    assert calls == ["make_output_dirs", "save_scripts", "save_meta"] + ["save_" + k for k in META_KEYS] + [
        "save_overall", "save_evaluated_symbols"]


@pytest.mark.parametrize("with_record", [False, True])
def test_stray_entries_under_results_are_left_with_one_printed_line(tmp_path, capsys, with_record):
    md = make_model_dir(tmp_path / "m", labels=("ret-60",), symbols=("BTC",))
    if with_record:   # a directory as the export writes it, with the record of its copy
        model.load_and_save_model_info(md, output_dir=str(tmp_path / "c"))
        md = str(tmp_path / "c")
    before = load(md)
    os.makedirs(md + "/results/ret-999")                      # an empty label folder
    write(md, "results/ret-6O/overall/boosters/model.txt")    # a mistyped one
    write(md, "results/meta/notes.json", {"mine": 1})        # a file no loader reads
    capsys.readouterr()
    assert load(md) == before
    line = capsys.readouterr().out
    assert line.count("\n") == 1 and line.startswith(f"ignored in '{md}/results': ")
    for name in ("ret-999", "ret-6O", "meta/notes.json"):
        assert name in line
