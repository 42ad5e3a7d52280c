"""The user's parameter reference and the checks at the door come from one table per dictionary."""

import importlib.util
import pathlib
import sys

import pytest

import parvane._ext  # noqa: F401

ROOT = pathlib.Path(__file__).resolve().parents[2]


def load_tool():
    spec = importlib.util.spec_from_file_location("param_docs", ROOT / "tools" / "param_docs.py")
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


def test_reference_tables_are_the_schemas(capsys):
    assert load_tool().main(["--check"]) == 0, capsys.readouterr().err


def test_a_changed_table_or_a_missing_one_is_reported(tmp_path, capsys):
    tool = load_tool()
    text = (ROOT / "docs" / "parameters.md").read_text()
    drifted = tmp_path / "drifted.md"
    drifted.write_text(text.replace('| "min_time" | number |', '| "min_time" | whole number |', 1))
    assert tool.main(["--check", str(drifted)]) == 1
    assert "differ from the schemas" in capsys.readouterr().err
    cut = tmp_path / "cut.md"
    cut.write_text(text.replace("<!-- schema: sampler_params -->", "", 1))
    assert tool.main(["--check", str(cut)]) == 1
    assert "sampler_params" in capsys.readouterr().err


def test_every_schema_lists_its_keys_with_texts():
    for schema in sys.modules["_ext"]._parameter_schemas():
        assert schema["keys"], schema["id"]
        for key in schema["keys"]:
            assert key["type"] and key["meaning"] and key["allowed"], (schema["id"], key["key"])
