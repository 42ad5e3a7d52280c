"""The module's public face: submodules, names, function objects, classes, hiding."""
import copy
import inspect
import os
import pickle
import subprocess
import sys
import textwrap
import types

import pytest

import parvane._ext as ext


def custom_loss_classes():
    """The custom losses' classes in the loss table's order: the names `setup_loss`'s refusal lists, each
    named to `setup_loss` for the class of the loss it builds."""
    training = {"objective": "regression", "alpha": 0.9, "fair_c": 1.0}

    def loss_params(name):
        return {"name": name, "init_method": "analytical", "is_init_score_shared": True, "dof": 4.0, "fee": 0.0,
                "sensitivity": 1.0}

    with pytest.raises(ValueError, match="^only support ") as refusal:
        ext.loss.setup_loss(training, loss_params("no such loss"))
    names = refusal.value.args[0].removeprefix("only support ").replace(" and ", ", ").split(", ")
    return [type(ext.loss.setup_loss(training, loss_params(n))[2].__self__).__name__ for n in names]


SUBMODULES = ["data", "engine", "feature", "label", "loss", "model", "parallel", "sampler", "scaler", "tools", "weight"]

ALL = {
    "data": ["get_trade_exchange_market", "read_symbol_names_map", "read_meta_info", "get_dynamic_symbols",
             "get_symbol", "create_empty_dataframe", "read_raw_features", "calculate_funding_time",
             "process_raw_features", "read_data_to_features_map", "transform_features_map_to_full_features_df"],
    "engine": ["calculate_weighted_quantile", "calculate_rolling_weighted_quantile", "find_first_hitting_time"],
    "feature": ["add_features", "validate_and_save_features", "MergedIntervalFeatureCalculator",
                "RollingStatisticsCalculator", "FeatureCalculator", "PYFeatureCalculator", "HQEFeatureCalculator",
                "LookBackCalculator"],
    "label": ["calculate_return", "ReturnPreparedData", "ReturnCalculator"],
    "loss": ["setup_loss", "Loss", "BuiltinLoss"] + custom_loss_classes(),
    "model": ["load_and_save_model_info", "resolve_existing_model", "resolve_model_cols", "resolve_symbols",
              "get_signal_idxs", "get_scaler_fitted_stats_dict", "align_to_symbols",
              "integrate_init_score_into_raw_model", "prepare_data_and_models", "calculate_descriptive_stats",
              "slice_symbol_data", "calculate_predictions", "calculate_scores", "update_insample_dict", "run_model",
              "summarize_and_save_results", "ModelEvaluator", "ModelInfo"],
    "parallel": ["initialize_task_runs", "update_progress_bar", "update_task_runs_before_running",
                 "prepare_daily_full_features_df_impl", "update_task_runs_after_running",
                 "prepare_daily_full_features_df", "finalize_task_runs", "prepare_full_features_df",
                 "DurationRecorder", "ProgressBar"],
    "sampler": ["check_is_triggered", "sample_valid_data", "sample_data"],
    "scaler": ["setup_scaler", "Scaler", "LowerUpperScaler", "ClipScaler", "TanhScaler"],
    "tools": ["get_current_time", "get_required_cols", "calculate_date_weight", "save_data", "set_constants",
              "save_data_issues_and_task_runs", "Constants"],
    "weight": ["setup_weight", "WeightCalculator"],
}

IMPORTED_ITEMS = {
    "data": ["np", "json", "pd"],
    "engine": [],
    "feature": ["np", "pd", "copy", "deque", "find_spec"],
    "label": ["np", "pd", "deque"],
    "loss": ["np", "pd", "lgb", "minimize"],
    "model": ["np", "os", "json", "pd", "lgb", "GridSpec"],
    "parallel": ["os", "pd", "Thread", "Manager", "Parallel", "delayed"],
    "sampler": ["np", "pd"],
    "scaler": ["np", "pd"],
    "tools": ["np", "os", "time", "json", "shutil", "pd", "datetime"],
    "weight": ["np", "pd"],
}

STANDARD = ["__all__", "__name__", "__doc__", "__package__", "__loader__", "__spec__"]

ROOT_PUBLIC = ["np", "sys", "types"] + SUBMODULES + [
    "os", "time", "json", "shutil", "pd", "datetime", "copy", "deque", "find_spec", "lgb", "minimize", "plt",
    "GridSpec", "Thread", "Manager", "Parallel", "delayed"]


def all_functions():
    """Every function object of the system with the class that holds it (or None)."""
    out = []
    for sub in SUBMODULES:
        mod = getattr(ext, sub)
        for name in mod.__all__:
            obj = getattr(mod, name)
            if isinstance(obj, type):
                for key, member in vars(obj).items():
                    if isinstance(member, (staticmethod, classmethod)):
                        out.append((obj, member.__func__, type(member)))
                    elif callable(member) and not isinstance(member, type):
                        out.append((obj, member, None))
            else:
                out.append((None, obj, None))
    return out


def expected_doc(fn):
    parts = []
    for p in inspect.signature(fn).parameters.values():
        parts.append(p.name if p.default is inspect.Parameter.empty else f"{p.name}={p.default!r}")
    return f"{fn.__qualname__}({', '.join(parts)})"


def test_restricted_root_and_module_table():
    root = sys.modules["_ext"]
    assert type(ext).__name__ == "_RestrictedModule" and type(ext).__module__ == "parvane._ext"
    assert isinstance(ext, types.ModuleType)
    assert root is not ext and ext._original_module is root and ext._restricted_module is ext
    assert ext.__doc__ is None and ext.__name__ == "parvane._ext"
    for sub in SUBMODULES:
        mod = sys.modules["_ext." + sub]
        assert getattr(ext, sub) is mod and getattr(root, sub) is mod and getattr(ext, "_" + sub) is mod
        assert mod.__name__ == sub and mod.__doc__ is None and mod.__spec__ is None
    assert dir(ext) == ["__doc__", "__file__", "__loader__", "__name__", "__package__", "__spec__"] + SUBMODULES
    # the root namespace keeps imports and submodules but no registered name
    assert [k for k in vars(root) if not k.startswith("_")] == ROOT_PUBLIC
    import _ext.tools  # resolved from the module table, not the file system
    assert _ext.tools is ext.tools


@pytest.mark.parametrize("sub", SUBMODULES)
def test_submodule_contents(sub):
    mod = getattr(ext, sub)
    assert mod.__all__ == ALL[sub]
    assert {k for k in vars(mod) if not k.startswith("_")} == set(ALL[sub])
    assert mod.__dir__ is getattr(sys.modules["_ext"], f"_{sub}_dir")
    assert mod.__dir__() == ALL[sub] + STANDARD
    assert dir(mod) == sorted(ALL[sub] + STANDARD)
    items = getattr(mod, f"_{sub}_imported_items")
    assert list(items) == IMPORTED_ITEMS[sub]
    for name, obj in items.items():
        assert obj is vars(sys.modules["_ext"])[name]


def test_listing_function_paths():
    w = ext.weight
    saved = w.__all__
    try:
        w.__all__ = ()
        assert w.__dir__() == STANDARD
        w.__all__ = ["__name__"]
        assert w.__dir__() == ["__name__"] + STANDARD
        del w.__all__
        assert w.__dir__() == ["setup_weight", "WeightCalculator"]
        assert w.__dir__() is not w.__dir__()
    finally:
        w.__all__ = saved
    assert sys.modules["_ext"]._weight_dir.__doc__ == "_weight_dir()"


def test_counts_of_functions_and_classes():
    fns = all_functions()
    classes = {c for c, _, _ in fns if c is not None}
    module_level = [f for c, f, _ in fns if c is None]
    statics = [f for c, f, k in fns if k is staticmethod]
    classmethods = [f for c, f, k in fns if k is classmethod]
    assert len(classes) == 25  # 24 in the definition blocks and Constants
    assert len(module_level) == 44 + 6 + 3
    assert len(statics) == 10 and len(classmethods) == 7
    assert len(fns) - len(module_level) == 234 + 7


def test_every_function_shows_its_signature():
    for cls, fn, kind in all_functions():
        assert fn.__module__ == "parvane._ext"
        if cls is not None:
            assert fn.__qualname__ == f"{cls.__name__}.{fn.__name__}"
        if fn.__qualname__.split(".")[0] in {"find_first_hitting_time", "calculate_weighted_quantile",
                                             "calculate_rolling_weighted_quantile"}:
            assert fn.__doc__.startswith(fn.__name__ + "(") and "->" in fn.__doc__
        else:
            assert fn.__doc__ == expected_doc(fn), fn.__qualname__
        for p in inspect.signature(fn).parameters.values():
            assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD


@pytest.mark.parametrize("obj, doc", [
    (ext.weight.setup_weight, "setup_weight(weight_sub_params)"),
    (ext.feature.LookBackCalculator.calculate_start_time,
     "LookBackCalculator.calculate_start_time(time, merge_step, signal_step, is_to_raw_features)"),
    (ext.feature.RollingStatisticsCalculator.calculate,
     "RollingStatisticsCalculator.calculate(self, df, cdf=None, ref_df=None, ref_cdf=None)"),
    (ext.tools.Constants.get_basic_features, "Constants.get_basic_features(cls, is_trade=True)"),
    (ext.tools.save_data, "save_data(data, content, dtype, save_path, ni=-1)"),
    (ext.model.load_and_save_model_info,
     "load_and_save_model_info(model_dir, pred_horizon=None, num_iteration=None, signal_idx=None, output_dir=None)"),
    (ext.feature.LookBackCalculator.add_basis_look_back,
     "LookBackCalculator.add_basis_look_back(self, look_back_map, merge_step, signal_time, trade_exchange_market, "
     "ref_exchange_market='')"),
    (ext.feature.PYFeatureCalculator.add_basis_features,
     "PYFeatureCalculator.add_basis_features(self, features_map, merge_step, signal_time, trade_exchange_market, "
     "ref_exchange_market)"),
    (ext.engine.find_first_hitting_time,
     "find_first_hitting_time(long[:] tvalues, double[:, :] log_pvalues, double threshold, int sign) -> long[:, :]"),
])
def test_docstrings(obj, doc):
    assert obj.__doc__ == doc


def test_classes():
    f = ext.feature
    assert f.PYFeatureCalculator.__bases__ == (f.FeatureCalculator,)
    assert ext.scaler.ClipScaler.__mro__[1:3] == (ext.scaler.LowerUpperScaler, ext.scaler.Scaler)
    assert ext.label.ReturnCalculator.__doc__ is None
    assert ext.label.ReturnCalculator.__module__ == "parvane._ext"
    ns = {k for k in vars(ext.model.ModelInfo) if not k.startswith("__") or k == "__init__"}
    assert len(ns) == 37
    assert list(vars(ext.model.ModelInfo))[:2] == ["__module__", "__init__"]
    assert ext.feature.add_features is not f.PYFeatureCalculator.add_features
    assert ext.label.calculate_return is not ext.label.ReturnCalculator.calculate_return
    # table form and expression form differ in the order of two families
    py_names = [k for k in vars(f.PYFeatureCalculator) if k.endswith("_features")]
    hqe_names = [k for k in vars(f.HQEFeatureCalculator) if k.endswith("_exprs")]
    assert py_names.index("add_price_hl_volume_features") < py_names.index("add_volume_spike_ohlcv_features")
    assert hqe_names.index("add_volume_spike_ohlcv_exprs") < hqe_names.index("add_price_hl_volume_exprs")
    assert len(py_names) == 27 + 2 and len(hqe_names) == 27  # + merged bars and add_features


CLASSES = [getattr(getattr(ext, sub), name) for sub in SUBMODULES for name in ALL[sub]
           if isinstance(getattr(getattr(ext, sub), name), type)]
TRAVELLING = {"ModelInfo"}   # the classes whose instances pickle (through the copy registry)


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_a_class_shows_its_bare_name_and_its_instances_copy(cls):
    assert (cls.__module__, cls.__qualname__) == ("parvane._ext", cls.__name__)
    # the restricted root hides the class, so pickle cannot find it (nor an instance through it) by reference
    not_found = f"attribute lookup {cls.__name__} on parvane._ext failed"
    with pytest.raises(pickle.PicklingError, match=not_found):
        pickle.dumps(cls)
    assert copy.deepcopy(cls) is cls
    obj = cls.__new__(cls)
    obj.held = [1.5]
    copies = [copy.deepcopy(obj)]
    if cls.__name__ in TRAVELLING:
        copies.append(pickle.loads(pickle.dumps(obj)))
    else:
        with pytest.raises(pickle.PicklingError, match=not_found):
            pickle.dumps(obj)
    for clone in copies:
        assert type(clone) is cls and clone.held == [1.5] and clone.held is not obj.held


@pytest.mark.parametrize("call, message", [
    (lambda: ext.data.get_symbol(1), "get_symbol() missing 3 required positional arguments: 'is_trade', "
                                     "'symbol_names_map', and 'data_issues'"),
    (lambda: ext.data.get_symbol(1, 2, 3), "get_symbol() missing 1 required positional argument: 'data_issues'"),
    (lambda: ext.weight.setup_weight(), "setup_weight() missing 1 required positional argument: 'weight_sub_params'"),
    (lambda: ext.weight.setup_weight(1, 2), "setup_weight() takes 1 positional argument but 2 were given"),
    (lambda: ext.tools.get_current_time(1, 2), "get_current_time() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda: ext.data.get_symbol(1, 2, 3, 4, x=1), "get_symbol() got an unexpected keyword argument 'x'"),
    (lambda: ext.data.get_symbol(1, 2, 3, 4, trade_symbol=1), "get_symbol() got multiple values for argument 'trade_symbol'"),
    (lambda: ext.feature.PYFeatureCalculator.add_basis_features(None, {}, 1, 2, "a"),
     "PYFeatureCalculator.add_basis_features() missing 1 required positional argument: 'ref_exchange_market'"),
])
def test_argument_errors_are_the_interpreters(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def test_methods_bind_like_functions():
    calc = ext.feature.FeatureCalculator.__new__(ext.feature.FeatureCalculator)
    assert calc.get_merge_steps is ext.feature.FeatureCalculator.get_merge_steps  # static: no binding
    bound = calc.process_features
    assert bound.__self__ is calc and bound.__func__ is vars(ext.feature.FeatureCalculator)["process_features"]
    assert list(inspect.signature(bound).parameters) == ["results_map", "features", "selector"]
    assert list(inspect.signature(ext.feature.FeatureCalculator).parameters) == ["func_suffix"]
    # instances deep-copy with their bound methods (the tree learner copies its params)
    params = {"objective": bound}
    clone = copy.deepcopy(params)
    assert clone["objective"].__func__ is bound.__func__ and clone["objective"].__self__ is not calc


def test_hiding_rules_on_the_restricted_root():
    with pytest.raises(AttributeError, match="module 'parvane._ext' has no attribute 'np'"):
        ext.np
    with pytest.raises(AttributeError, match="module 'parvane._ext' has no attribute 'save_data'"):
        ext.save_data
    with pytest.raises(AttributeError, match="has no attribute 'find_first_hitting_time'"):
        ext.find_first_hitting_time
    assert not hasattr(ext, "deque") and getattr(ext, "Parallel", 7) == 7
    assert ext.tools.save_data is vars(ext.tools)["save_data"]

    def from_main():
        pass

    class Mine:
        __module__ = "_ext.tools"

    try:
        ext.x = 5
        ext.y = from_main
        ext.z = Mine
        assert ext.x == 5 and ext.z is Mine
        with pytest.raises(AttributeError):
            ext.y
        assert "x" in dir(ext) and "z" in dir(ext) and "y" not in dir(ext)
        del ext.data
        with pytest.raises(AttributeError, match="has no attribute 'data'"):
            ext.data
        assert "data" not in dir(ext) and sys.modules["_ext"].data is sys.modules["_ext.data"]
    finally:
        for name in ("x", "y", "z"):
            vars(ext).pop(name, None)
        ext.data = sys.modules["_ext.data"]
    with pytest.raises(AttributeError, match="has no attribute 'np'"):
        exec("from parvane._ext import *", {})


def run_python(code):
    env = dict(os.environ)
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env)


def test_functions_pickle_by_reference_in_a_fresh_interpreter():
    payload = pickle.dumps([ext.parallel.prepare_daily_full_features_df,
                            ext.label.ReturnCalculator.calculate_return,
                            ext.feature.FeatureCalculator.get_merge_steps])
    code = f"""
        import pickle, parvane._ext as ext
        objs = pickle.loads({payload!r})
        assert objs[0] is ext.parallel.prepare_daily_full_features_df
        assert objs[1] is ext.label.ReturnCalculator.calculate_return
        assert objs[2] is ext.feature.FeatureCalculator.get_merge_steps
        print("ok")
    """
    r = run_python(code)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == "ok"


def test_second_import_returns_the_same_root():
    code = """
        import sys, importlib, parvane._ext as a
        root = sys.modules["_ext"]
        del sys.modules["parvane._ext"]
        import parvane
        del parvane._ext
        b = importlib.import_module("parvane._ext")
        print(b is root, a.tools is root.tools)
    """
    r = run_python(code)
    assert r.stdout.split() == ["True", "True"], r.stderr


def test_a_second_interpreter_is_refused():
    code = """
        import _xxsubinterpreters as si
        import parvane._ext
        interp = si.create(isolated=False)
        try:
            si.run_string(interp, "import parvane._ext")
        except Exception as e:
            print(e)
    """
    r = run_python(code)
    assert "Interpreter change detected - this module can only be loaded into one interpreter per process." \
        in r.stdout, r.stderr
