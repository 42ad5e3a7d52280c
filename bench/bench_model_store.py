"""The model info store's export and a reuse of a stored model, on a directory that a training run wrote
(--stamps x 20 symbols x --features features, one label column, --rounds boosting rounds, summarised without
figures).

Prints the best of --repeat wall times of
- an export: `model.load_and_save_model_info(model_dir, output_dir=...)` (open, index, check, copy, record);
- an export of an opened ModelInfo again: `info.save_all(...)` (the record it was opened with is held, not read
  again);
- a reuse: `model.run_model` with `existing_model_dir` (nothing trained: open, load, predict, statistics).

Target: no slower than the version before the opened record was held (run the same command against that build
and compare; each check of a held record against the directory is one stat of the record file).

    PYTHONPATH=build/dev/pkg .venv/bin/python bench/bench_model_store.py [--stamps 4000] [--features 50]
"""

import argparse
import contextlib
import io
import itertools
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from bench_model import DATES, full_features_table, params  # noqa: E402
from common import best_of  # noqa: E402

from parvane._ext import model, tools  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--stamps", type=int, default=4000)
    ap.add_argument("--features", type=int, default=50)
    ap.add_argument("--rounds", type=int, default=200)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()

    tools.set_constants({"DATES": DATES})
    model.ModelEvaluator.save_plots = lambda self, record: None
    df = full_features_table(args.stamps, 20, args.features)
    root = tempfile.mkdtemp(prefix="parvane_bench_store_")
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            record = model.run_model(root, "m", False, df.copy(), params(args.rounds))
            model.summarize_and_save_results(root, "m", record)
        model_dir = os.path.join(root, "m")
        files = sum(len(names) for _, _, names in os.walk(model_dir))
        size = sum(os.path.getsize(os.path.join(d, n)) for d, _, names in os.walk(model_dir) for n in names)
        print(f"model directory: {files} files, {size / 2**20:.1f} MiB")

        with contextlib.redirect_stdout(io.StringIO()):
            n = itertools.count()   # each export into a folder of its own
            export, _ = best_of(lambda: model.load_and_save_model_info(
                model_dir, output_dir=os.path.join(root, f"export{next(n)}")), args.repeat)
            info = model.load_and_save_model_info(model_dir)
            again, _ = best_of(lambda: info.save_all(os.path.join(root, f"again{next(n)}")), args.repeat)
            reuse_params = params(args.rounds)
            reuse_params.update(existing_model_dir=model_dir, sample_split_date=None)
            reuse, _ = best_of(lambda: model.run_model(root, "reuse", False, df.copy(), reuse_params),
                               max(1, args.repeat // 2))
        print(f"export (open and copy): {export * 1e3:.1f} ms")
        print(f"export of an opened ModelInfo: {again * 1e3:.1f} ms")
        print(f"reuse (run_model with existing_model_dir): {reuse:.2f} s")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
