"""The example that writes a raw data directory by hand (examples/own_data.py) runs as its page shows: the
files it writes read back without a data issue, and a dataset run over them gives a full features table."""

import os
import subprocess
import sys

import parvane

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_a_hand_written_raw_data_directory_reads_without_issues(tmp_path):
    package_dir = os.path.dirname(os.path.dirname(os.path.abspath(parvane.__file__)))
    env = dict(os.environ, PYTHONPATH=package_dir, MPLBACKEND="Agg")
    done = subprocess.run([sys.executable, os.path.join(ROOT, "examples", "own_data.py"), str(tmp_path / "work")],
                          env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert "read 20240102: 150 keys; price 25920 rows x ['1000PEPEUSDT', 'BTCUSDT']; data issues {}" in lines
    full = next(line for line in lines if line.startswith("full features table: "))
    assert full.endswith("x 17 columns; data issues {}") and not full.startswith("full features table: 0 rows")
    assert "UserWarning" not in done.stderr
    raw = tmp_path / "work" / "raw"
    assert (raw / "primary/okex/spot_qsl2/10s/20240101/Okex_Spot_PEPEUSDT_20240101.csv.zst").is_file()
    assert (raw / "meta_info/20240101/Binance_20240101.json").is_file()
