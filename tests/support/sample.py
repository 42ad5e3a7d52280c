"""Raw data directories for tests, made by tools/make_sample_data.py.

    from support.sample import make_sample_data, small_data
    info = small_data(tmp_path)                      # small profile, 1-hour bars
    params = data_params(info)                       # ready data_params_dict for the run date

Tests that read such a directory must set ``Constants.DUMP_TIME_INTERVAL`` to
``info["dump_interval"]`` (the ``constants`` fixture restores it afterwards).
"""

from __future__ import annotations

import atexit
import copy
import importlib.util
import os
import shutil
import sys
import tempfile

_TOOLS = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "tools")


def _load_generator():
    spec = importlib.util.spec_from_file_location("make_sample_data", os.path.join(_TOOLS, "make_sample_data.py"))
    module = importlib.util.module_from_spec(spec)
    # registered under its own name so that its worker processes can pickle it
    sys.modules.setdefault("make_sample_data", module)
    spec.loader.exec_module(module)
    return module


generator = _load_generator()
make_sample_data = generator.make_sample_data
bar_file_path = generator.bar_file_path

# One-hour bars keep the small profile at 24 rows a day: fast to write and read.
SMALL_INTERVAL = 3600

_cache: dict = {}


def small_data(out_dir, faults=(), seed=0, dump_interval=SMALL_INTERVAL, profile="small"):
    """The small profile in ``out_dir`` (written once per process into a private folder, copied from there).

    The written original stays private, so a test that damages its copy (a link to a device in place of a
    bar file, say) never changes what later tests get; links are copied as links, never followed."""
    key = (profile, seed, dump_interval, repr(faults))
    out_dir = os.fspath(out_dir)
    if key not in _cache or not os.path.isdir(_cache[key]["data_dir"]):
        private = tempfile.mkdtemp(prefix="parvane-sample-")
        atexit.register(shutil.rmtree, private, True)
        _cache[key] = make_sample_data(private, profile=profile, seed=seed, faults=faults,
                                       dump_interval=dump_interval)
    src = _cache[key]["data_dir"]
    shutil.copytree(src, out_dir, dirs_exist_ok=True, symlinks=True)
    info = copy.deepcopy(_cache[key])
    info["data_dir"] = out_dir
    info["data_params"]["data_dir"] = out_dir
    info["files"] = [p.replace(src, out_dir, 1) for p in info["files"]]
    return info


def data_params(info, **overrides):
    """A data_params_dict for the run date of ``info``, with keys replaced by ``overrides``."""
    params = copy.deepcopy(info["data_params"])
    params["date"] = info["run_date"]
    params.update(overrides)
    return params


_generated: dict = {}


def generated_date(workers=None):
    """(run date, features map) of the small profile (seed 3) at 10-second rows, read once per process.

    The map is shared: a test that changes it works on ``dict(fmap)``. ``workers``: the processes that write the
    files (make_sample_data's), for a caller whose memory is measured."""
    from parvane._ext import data

    if "small" not in _generated:
        private = tempfile.mkdtemp(prefix="parvane-generated-")
        atexit.register(shutil.rmtree, private, True)
        info = make_sample_data(private, profile="small", seed=3, workers=workers)
        fmap, _ = data.read_data_to_features_map(dict(info["data_params"], date=info["run_date"]))
        _generated["small"] = (info["run_date"], fmap)
    return _generated["small"]


def drop_bars(info, exchange, market, date, stamps):
    """Removes the rows stamped ``stamps`` (int ns) from every bar file of one market and date, in every source,
    as an outage of the exchange or a recorder restart leaves them: no symbol of that market has those bars.

    Returns the files rewritten."""
    import glob

    import zstandard

    drop = {str(int(s)) for s in stamps}
    pattern = bar_file_path(info["data_dir"], "*", exchange, market, "*", date, info["dump_interval"])
    files = sorted(glob.glob(pattern))
    for path in files:
        with open(path, "rb") as f:
            text = zstandard.ZstdDecompressor().decompress(f.read(), max_output_size=1 << 30).decode()
        kept = [line for line in text.splitlines(True) if line.split(",", 1)[0] not in drop]
        with open(path, "wb") as f:
            f.write(zstandard.ZstdCompressor().compress("".join(kept).encode()))
    return files
