"""A hook the figure tests plant in the processes of a summary (PYTHONPATH): with PV_TEST_KILL_SHEET set to
"SYMBOL:FILE", the figure worker that sets the title of SYMBOL's performance sheet (late in drawing it) ends
itself with SIGKILL, as the kernel's out-of-memory killer or anyone would end it: once if FILE exists (the
first to remove it), on every try if FILE is "always". Only in a figure worker drawing a sheet (named
"pv-sheet-<n>" meanwhile), never in the summary's own process."""
import os

_spec = os.environ.get("PV_TEST_KILL_SHEET")
if _spec:
    import signal

    import matplotlib.figure

    _symbol, _once = _spec.split(":", 1)
    _suptitle = matplotlib.figure.FigureBase.suptitle

    def _in_a_sheet_worker():
        with open("/proc/self/comm") as fh:
            return fh.read().startswith("pv-sheet-")

    def suptitle(self, t, **kwargs):
        if str(t).endswith(f" {_symbol}: model performance") and _in_a_sheet_worker():
            if _once == "always":
                os.kill(os.getpid(), signal.SIGKILL)
            try:
                os.unlink(_once)
            except FileNotFoundError:
                pass
            else:
                os.kill(os.getpid(), signal.SIGKILL)
        return _suptitle(self, t, **kwargs)

    matplotlib.figure.FigureBase.suptitle = suptitle
