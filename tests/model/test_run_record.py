"""The record of a model directory's run: written last by the summary and by the export, read by the store
(only the recorded run is indexed, a run that stopped half way is refused, a changed file is named), and the
lock that keeps a second writer out. Records are small: two symbols, one or two label columns, two counts."""

import json
import os
import select
import subprocess
import sys
import textwrap
import zlib

import pytest

from evaluation_records import make_record
from parvane._ext import model

HERE = os.path.dirname(os.path.abspath(__file__))
RECORD = "parvane_record.json"


@pytest.fixture(autouse=True)
def no_figures(monkeypatch):
    """The figures are drawn by their own tests; here they would only cost time."""
    monkeypatch.setattr(model.ModelEvaluator, "save_plots", lambda self, record: None)


def summary(out, name, **shape):
    model.summarize_and_save_results(str(out), name, make_record(**shape))
    return f"{out}/{name}"


def record_of(root):
    with open(os.path.join(root, RECORD)) as fh:
        return json.load(fh)


def results_files(root):
    return sorted(os.path.relpath(os.path.join(d, n), root) for d, _, ns in os.walk(os.path.join(root, "results"))
                  for n in ns)


def test_the_record_lists_every_file_the_summary_wrote(tmp_path):
    root = summary(tmp_path, "m", ret_cols=("ret-30", "ret-60"), num_iterations=(2, 5), signal_idxs=(0, 1))
    rec = record_of(root)
    assert list(rec) == ["format", "state", "written_by", "ret_cols", "evaluated_symbols", "num_iterations",
                         "signal_idxs", "parameters", "files"]
    assert rec["state"] == "complete" and rec["written_by"] == "summarize_and_save_results"
    assert (rec["ret_cols"], rec["evaluated_symbols"], rec["num_iterations"], rec["signal_idxs"]) == (
        ["ret-30", "ret-60"], ["BTC", "ETH"], [2, 5], [0, 1])
    assert rec["parameters"] is None   # a record that run_model did not make carries none
    assert sorted(rec["files"]) == results_files(root)
    for rel, entry in rec["files"].items():
        data = open(os.path.join(root, rel), "rb").read()
        assert entry == {"size": len(data), "crc32": f"{zlib.crc32(data):08x}"}, rel


def test_a_second_run_with_fewer_columns_and_symbols_hides_the_first_ones(tmp_path, capsys):
    root = summary(tmp_path, "m", ret_cols=("ret-30", "ret-60"), symbols=("BTC", "ETH"), x_scaler=True)
    summary(tmp_path, "m", ret_cols=("ret-60",), symbols=("BTC",), x_scaler=False)
    capsys.readouterr()
    info = model.load_and_save_model_info(root).info_dict
    assert list(info["results"]) == ["meta", "ret-60"]
    assert list(info["results"]["ret-60"]) == ["overall", "BTC"]
    assert info["results"]["meta"]["X_scaler_stats"] is None   # the first run's file is no part of the second
    out = capsys.readouterr().out.splitlines()
    assert len(out) == 1 and out[0].startswith(f"ignored in '{root}/results': not written by the run its record lists")
    for left in ("ret-30", "ret-60/ETH", "meta/X_scaler_stats.json"):
        assert left in out[0]
    # nor does an export carry them
    model.load_and_save_model_info(root, output_dir=str(tmp_path / "copy"))
    assert not os.path.exists(tmp_path / "copy/results/ret-30")
    assert not os.path.exists(tmp_path / "copy/results/ret-60/ETH")
    assert not os.path.exists(tmp_path / "copy/results/meta/X_scaler_stats.json")


def test_files_changed_after_the_run_are_named_when_used(tmp_path):
    root = summary(tmp_path, "m", symbols=("BTC",), num_iterations=(2,))
    text_path = f"{root}/results/ret-60/BTC/boosters/model_ni2.txt"
    text = open(text_path).read()
    at = text.index("leaf_value=") + len("leaf_value=")
    digit = next(i for i in range(at, len(text)) if text[i].isdigit() and text[i] != "7")
    with open(text_path, "w") as fh:   # still a whole model text, one digit changed
        fh.write(text[:digit] + "7" + text[digit + 1:])
    with pytest.raises(ValueError, match="model_ni2.txt' is not the file its run wrote .its CRC-32 is"):
        model.load_and_save_model_info(root, output_dir=str(tmp_path / "copy"))
    assert not os.path.exists(tmp_path / "copy")

    with open(f"{root}/results/meta/init_score.json", "a") as fh:
        fh.write(" ")
    with pytest.raises(ValueError, match="init_score.json' is not the file its run wrote .it holds"):
        model.load_and_save_model_info(root)


def test_the_export_records_its_copy_and_a_second_export_hides_the_first(tmp_path, capsys):
    root = summary(tmp_path, "m", ret_cols=("ret-30", "ret-60"), num_iterations=(2, 5), signal_idxs=(0, 1))
    out = tmp_path / "copy"
    model.load_and_save_model_info(root, 30, 5, 1, str(out))
    rec = record_of(out)
    assert rec["written_by"] == "load_and_save_model_info"
    assert (rec["ret_cols"], sorted(rec["evaluated_symbols"]), rec["num_iterations"], rec["signal_idxs"]) == (
        ["ret-30"], ["BTC", "ETH"], [5], [1])
    assert sorted(rec["files"]) == results_files(out)
    # selectors given as texts name the same keys (the iteration count is a count: an integer, as the metric
    # histories are cut by it), and the copy records the numbers those keys name
    texts = tmp_path / "copy_by_texts"
    model.load_and_save_model_info(root, "30", 5, "1", str(texts))
    assert (record_of(texts)["num_iterations"], record_of(texts)["signal_idxs"]) == ([5], [1])
    assert sorted(record_of(texts)["files"]) == sorted(rec["files"])

    model.load_and_save_model_info(root, 60, None, None, str(out))
    capsys.readouterr()
    info = model.load_and_save_model_info(str(out)).info_dict
    assert list(info["results"]) == ["meta", "ret-60"]
    assert "ret-30" in capsys.readouterr().out


# ---- a writer at work, a writer killed, a second writer ---------------------------------------------

WRITER = textwrap.dedent("""
    import sys
    sys.path.insert(0, {here!r})
    from evaluation_records import make_record
    from parvane._ext import model

    def wait(self, record):
        print("writing", flush=True)
        sys.stdin.read()   # until the test ends this writer

    model.ModelEvaluator.save_plots = wait
    model.summarize_and_save_results({out!r}, "m", make_record(symbols=("BTC",), num_iterations=(2,)))
""")


def test_one_writer_at_a_time_and_a_stopped_run_is_refused(tmp_path):
    root = f"{tmp_path}/m"
    writer = subprocess.Popen([sys.executable, "-c", WRITER.format(here=HERE, out=str(tmp_path))],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        seen = b""
        while b"writing\n" not in seen:   # the writer's "save ..." lines, then its wait
            ready, _, _ = select.select([writer.stdout], [], [], 60)
            assert ready, "the writer did not reach its last step"
            chunk = os.read(writer.stdout.fileno(), 4096)
            assert chunk, "the writer ended early"
            seen += chunk
        # a second summary, and an export into the same folder, fail at once naming the holder
        with pytest.raises(BlockingIOError, match=f"'{root}' is being written by process {writer.pid}"):
            model.summarize_and_save_results(str(tmp_path), "m", make_record(symbols=("BTC",)))
        os.makedirs(f"{tmp_path}/other/results/ret-60/overall/boosters")
        os.makedirs(f"{tmp_path}/other/results/meta")
        with pytest.raises(BlockingIOError, match=f"process {writer.pid}"):
            model.load_and_save_model_info(f"{tmp_path}/other", output_dir=root)
        with pytest.raises(ValueError, match="is being written now"):
            model.load_and_save_model_info(root)
    finally:
        writer.kill()
        writer.wait(timeout=60)
    # killed half way: refused until written again
    with pytest.raises(ValueError, match=f"'{root}' was being written when its run stopped: write it again"):
        model.load_and_save_model_info(root)
    summary(tmp_path, "m", symbols=("BTC",), num_iterations=(2,))
    assert list(model.load_and_save_model_info(root).info_dict["results"]) == ["meta", "ret-60"]


def test_a_record_missing_a_key_names_its_path(tmp_path):
    rec = make_record(symbols=("BTC",))
    del rec["basic"]["ret_cols"]
    with pytest.raises(KeyError, match="ret_cols") as err:
        model.summarize_and_save_results(str(tmp_path), "m", rec)
    assert err.value.__notes__[0].startswith('model_evaluations["basic"]["ret_cols"] is missing')
    rec = make_record(symbols=("BTC",))
    del rec["details"]["ret-60"]["insample"]
    with pytest.raises(KeyError, match="insample") as err:
        model.summarize_and_save_results(str(tmp_path), "m", rec)
    assert err.value.__notes__[0].startswith('model_evaluations["details"]["ret-60"]["insample"] is missing')
    assert os.listdir(tmp_path) == []   # refused before anything was written
