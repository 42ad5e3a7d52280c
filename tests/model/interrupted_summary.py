"""A summary interrupted by a Ctrl-C at a chosen moment of its figure workers' life, in a process of its own.

    python interrupted_summary.py OUTPUT_DIR MOMENT

MOMENT is where the KeyboardInterrupt lands, in loky's executor: "thread" (its manager thread has just
started, before the executor has told the interpreter's exit about it), "workers" (its worker processes have
started, its manager thread not yet), "submit" (a task is being handed over) or "result" (a figure's result is
awaited). The interrupt is caught; the script prints the threads (not daemonic) and figure workers still
running, then
summarises again into OUTPUT_DIR/again and prints "summarised again"; then the interpreter exits.
"""
import os
import sys
import threading


def main(output_dir, moment):
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    from evaluation_records import make_record
    from figure_support import figure_workers
    from joblib.externals.loky import process_executor as pe
    from parvane._ext import model

    owner, name = {"thread": (pe._ExecutorManagerThread, "start"),
                   "workers": (pe.ProcessPoolExecutor, "_adjust_process_count"),
                   "submit": (pe.ProcessPoolExecutor, "submit"),
                   "result": (pe.Future, "result")}[moment]
    real = getattr(owner, name)
    fired = []

    def interrupted(*args, **kwargs):
        if fired:
            return real(*args, **kwargs)
        fired.append(moment)
        if moment in ("thread", "workers"):
            real(*args, **kwargs)  # the step has happened; the interrupt comes right after it
        raise KeyboardInterrupt

    setattr(owner, name, interrupted)
    # two performance sheets: two figure workers
    record = make_record(symbols=("BTC",), num_iterations=(2,), signal_idxs=(0,))
    try:
        model.summarize_and_save_results(output_dir, "m", record)
        print("not interrupted")
    except KeyboardInterrupt:
        print("interrupted")
    print("fired:", fired)
    # the threads the interpreter's exit waits for
    print("threads:", [t.name for t in threading.enumerate() if t is not threading.main_thread() and not t.daemon])
    print("workers:", sorted(figure_workers()))
    sys.stdout.flush()

    model.summarize_and_save_results(os.path.join(output_dir, "again"), "m", record)
    print("summarised again")
    sys.stdout.flush()


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
