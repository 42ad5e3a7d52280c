"""The sample data generator's faults: one that would apply to nothing (an unknown kind, a key its kind does
not take, a target no file or symbol of the profile has) is refused before anything is written, by the
command as a usage error of --fault, by the function as a FaultError."""

import pytest

from support.sample import generator

REFUSED = [
    (["bogus"], "unknown fault kind 'bogus' (kinds: corrupt, empty,"),
    (["missing:symbol=NOPE"], "fault 'missing': symbol 'NOPE' names no file of the profile (symbol: 1000PEPEUSDT,"),
    (["missing:symbol"], "'missing:symbol': a target is key=value (such as symbol=ETHUSDT), got 'symbol'"),
    (["missing:sym=BTCUSDT"], "fault 'missing' has no target key 'sym' (its target names source, exchange,"),
    (["meta_missing:date=20240229"], "fault 'meta_missing' has no target key 'date' (its target names nothing)"),
    (["missing:exchange=Okex,market=Spot,symbol=1000PEPEUSDT"], "fault 'missing': no file of the profile has"),
    (["listed_late:symbol=PEPEUSDT"], "fault 'listed_late': symbol 'PEPEUSDT' is not traded"),
    (["short", "listed_late:date=2024-03-01"], "fault 'listed_late': date '2024-03-01' is no \"%Y%m%d\" text"),
]


@pytest.mark.parametrize("faults, said", REFUSED, ids=[" ".join(f) for f, _ in REFUSED])
def test_a_fault_that_applies_to_nothing_is_a_usage_error(tmp_path, capsys, faults, said):
    out = tmp_path / "out"
    argv = ["--out", str(out), "--dump-interval", "3600"] + [a for f in faults for a in ("--fault", f)]
    with pytest.raises(SystemExit) as exit_:
        generator.main(argv)
    err = capsys.readouterr().err
    assert exit_.value.code == 2 and "Traceback" not in err
    assert f"error: argument --fault: {said}" in err
    assert not out.exists()


@pytest.mark.parametrize("fault", [("missing", {"symbol": "NOPE"}), {"kind": "gaps", "date": "20240101"}],
                         ids=["symbol", "date"])
def test_the_function_refuses_what_the_command_refuses(tmp_path, fault):
    with pytest.raises(generator.FaultError):
        generator.make_sample_data(tmp_path / "out", faults=(fault,), dump_interval=3600)
    assert not (tmp_path / "out").exists()
