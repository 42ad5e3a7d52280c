"""A model directory's summary in a process of its own, for the tests that end that process.

    python killable_summary.py OUTPUT_DIR

writes the model directory OUTPUT_DIR/m from a synthetic record with ten performance sheets, which the
figure workers draw (one per core, up to ten).
"""
import os
import sys


def main(output_dir):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from evaluation_records import make_record
    from parvane._ext import model

    record = make_record(symbols=("BTC", "ETH", "SOL", "XRP"), num_iterations=(2, 5), signal_idxs=(0,))
    model.summarize_and_save_results(output_dir, "m", record)


if __name__ == "__main__":
    main(sys.argv[1])
