"""End-to-end quickstart: the steps a research script takes, on generated data.

Run with `make demo`.
"""
import json
import os
import tempfile

import parvane._ext as ext

tools = ext.tools


def main():
    out = tempfile.mkdtemp(prefix="parvane-demo-")
    dates = ["20240102", "20240103", "20240104"]
    tools.set_constants({"DATES": dates})
    print("dates:", tools.Constants.DATES)

    # the bookkeeping a dataset run returns, written into a fresh model directory
    data_issues = {"20240103": {"BTC": ["SymbolDelistedWarning: Trade symbol is delisted"]}}
    task_runs = {"overall": {"start_time": tools.get_current_time(), "end_time": tools.get_current_time(),
                             "total": 0.0}}
    # the writer creates no folders: the model directory's meta folder is the caller's
    meta = os.path.join(out, "demo_model", "results", "meta")
    os.makedirs(meta, exist_ok=True)
    tools.save_data_issues_and_task_runs(out, "demo_model", data_issues, task_runs)
    for name in sorted(os.listdir(meta)):
        with open(os.path.join(meta, name)) as fh:
            print(name, "->", json.load(fh))


if __name__ == "__main__":
    main()
