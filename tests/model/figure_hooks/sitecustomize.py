"""A hook the figure tests plant in the processes of a summary (PYTHONPATH).

With PV_TEST_KILL_SHEET set to "SYMBOL:FILE", the figure worker that sets the title of SYMBOL's performance
sheet (late in drawing it) ends itself with SIGKILL, as the kernel's out-of-memory killer or anyone would end
it: once if FILE exists (the first to remove it), on every try if FILE is "always". SYMBOL "*" is every
sheet's worker.

With PV_TEST_KILL_PAIR set to "SYMBOL,SYMBOL:FOLDER", the two workers drawing those two sheets are lost at
once: each writes its pid into FOLDER as it reaches its title and waits for the other (up to a minute); the
first to claim it kills the other and then itself. Only the first time (FOLDER/done marks it). The summary's
own process holds loky's executor from handling the broken pool until both have ended, so that it sees two
workers lost at once however its threads are scheduled.

Only in a figure worker drawing a sheet (named "pv-sheet-<n>" meanwhile), never in the summary's own process."""
import os

_spec = os.environ.get("PV_TEST_KILL_SHEET")
_pair = os.environ.get("PV_TEST_KILL_PAIR")


def _in_a_sheet_worker():
    with open("/proc/self/comm") as fh:
        return fh.read().startswith("pv-sheet-")


if _spec or _pair:
    import signal
    import time

    import matplotlib.figure

    _suptitle = matplotlib.figure.FigureBase.suptitle

    def _kill_once(_symbol, _once, t):
        if not (_symbol == "*" and str(t).endswith(": model performance")
                or str(t).endswith(f" {_symbol}: model performance")):
            return
        if _once == "always":
            os.kill(os.getpid(), signal.SIGKILL)
        try:
            os.unlink(_once)
        except FileNotFoundError:
            pass
        else:
            os.kill(os.getpid(), signal.SIGKILL)

    def _kill_pair(symbols, folder, t):
        mine = next((s for s in symbols if str(t).endswith(f" {s}: model performance")), None)
        if mine is None or os.path.exists(os.path.join(folder, "done")):
            return
        other = symbols[1 - symbols.index(mine)]
        with open(os.path.join(folder, mine + ".tmp"), "w") as fh:
            fh.write(str(os.getpid()))
        os.rename(os.path.join(folder, mine + ".tmp"), os.path.join(folder, mine))
        end = time.monotonic() + 60
        while time.monotonic() < end:
            try:
                with open(os.path.join(folder, other)) as fh:
                    pid = int(fh.read())
            except FileNotFoundError:
                time.sleep(0.01)
                continue
            # both see the other's pid: the one that claims it first ends both, the other waits to be ended
            if _claim(os.path.join(folder, "killer")):
                open(os.path.join(folder, "done"), "w").close()
                os.kill(pid, signal.SIGKILL)
                os.kill(os.getpid(), signal.SIGKILL)
            time.sleep(60)
        os.kill(os.getpid(), signal.SIGKILL)

    def _claim(path):
        try:
            os.close(os.open(path, os.O_CREAT | os.O_EXCL))
            return True
        except FileExistsError:
            return False

    def suptitle(self, t, **kwargs):
        if _in_a_sheet_worker():
            if _spec:
                _kill_once(*_spec.split(":", 1), t)
            if _pair:
                symbols, folder = _pair.split(":", 1)
                _kill_pair(symbols.split(","), folder, t)
        return _suptitle(self, t, **kwargs)

    matplotlib.figure.FigureBase.suptitle = suptitle

if _pair:
    # in the summary's process: the broken pool is handled once both workers have ended
    from joblib.externals.loky import process_executor

    _terminate = process_executor._ExecutorManagerThread.terminate_broken
    _folder = _pair.split(":", 1)[1]

    def terminate_broken(self, bpe):
        import time as _time
        end = _time.monotonic() + 60
        while (os.path.exists(os.path.join(_folder, "done"))
               and sum(p.exitcode is not None for p in list(self.processes.values())) < 2
               and _time.monotonic() < end):
            _time.sleep(0.01)
        return _terminate(self, bpe)

    process_executor._ExecutorManagerThread.terminate_broken = terminate_broken
