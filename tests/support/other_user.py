"""Running a subprocess as another user, for limits the kernel does not hold root to (RLIMIT_NPROC).

The user is one of this test process's own (a user id no account has, made from its process id), not a shared
one such as nobody, and no process of the machine runs as it when a test takes it: RLIMIT_NPROC counts every
process and thread of the user on the machine, so another test run, anything else running as nobody, or the
processes an earlier test left still ending would otherwise spend the limit a test sets. `private_config()`, which
each test of another user enters, takes a new one (OTHER_USER), read by `as_other_user` when its process starts.

The interpreter, the checkout and the environment may lie in folders only root can read (a home folder of
mode 700), so the process keeps one capability across its change of user: reading and searching any folder
(CAP_DAC_READ_SEARCH, as an ambient capability, which its exec keeps). It writes nothing but what any user
may write (temporary folders). `as_other_user(limits)` is a preexec_fn; `can_run_as_other_user()` says whether
the machine allows it (root, a kernel with ambient capabilities). Such a process cannot write the home folder, so
Matplotlib (which the module's import loads) would make its cache in a /tmp/matplotlib-* folder of the other
user's and leave it there: `private_config()` gives it a folder of the test's own instead (MPLCONFIGDIR), removed
at the end.
"""
import contextlib
import ctypes
import os
import resource
import shutil
import subprocess
import sys
import tempfile

# this process's own ids (none of another test process's), above the ids systems give out to accounts
_IDS = 64
_FIRST = 3_000_000_000 + os.getpid() * _IDS
_taken = 0


def _ids_in_use():
    """The user ids some process of the machine (as this one sees it) runs as."""
    used = set()
    for pid in os.listdir("/proc"):
        try:
            with open(f"/proc/{pid}/status") as fh:
                used.update(int(u) for line in fh if line.startswith("Uid:") for u in line.split()[1:])
        except (OSError, ValueError):
            pass
    return used


def new_user():
    """Takes the next of this process's ids that no process runs as now, as OTHER_USER, and returns it."""
    global OTHER_USER, _taken
    used = _ids_in_use()
    for _ in range(_IDS):
        uid = _FIRST + _taken % _IDS
        _taken += 1
        if uid not in used:
            OTHER_USER = uid
            return uid
    raise RuntimeError(f"every user id from {_FIRST} to {_FIRST + _IDS - 1} has a process running as it")


OTHER_USER = new_user()

_PR_SET_KEEPCAPS, _PR_CAP_AMBIENT, _PR_CAP_AMBIENT_RAISE = 8, 47, 2
_CAP_DAC_READ_SEARCH = 2
_CAPABILITY_VERSION_3 = 0x20080522


class _Header(ctypes.Structure):
    _fields_ = [("version", ctypes.c_uint32), ("pid", ctypes.c_int)]


class _Data(ctypes.Structure):
    _fields_ = [("effective", ctypes.c_uint32), ("permitted", ctypes.c_uint32), ("inheritable", ctypes.c_uint32)]


def as_other_user(limits=()):
    """A preexec_fn: becomes the other user keeping only the capability to read, then sets each (resource, value)."""
    def become():
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(_PR_SET_KEEPCAPS, 1, 0, 0, 0):
            raise OSError(ctypes.get_errno(), "prctl(PR_SET_KEEPCAPS)")
        os.setgroups([])
        os.setresgid(OTHER_USER, OTHER_USER, OTHER_USER)
        os.setresuid(OTHER_USER, OTHER_USER, OTHER_USER)
        bit = 1 << _CAP_DAC_READ_SEARCH
        data = (_Data * 2)(_Data(bit, bit, bit), _Data(0, 0, 0))
        if libc.capset(ctypes.byref(_Header(_CAPABILITY_VERSION_3, 0)), data):
            raise OSError(ctypes.get_errno(), "capset")
        if libc.prctl(_PR_CAP_AMBIENT, _PR_CAP_AMBIENT_RAISE, _CAP_DAC_READ_SEARCH, 0, 0):
            raise OSError(ctypes.get_errno(), "prctl(PR_CAP_AMBIENT_RAISE)")
        for which, value in limits:
            resource.setrlimit(which, (value, value))
    return become


def can_run_as_other_user():
    if os.geteuid() != 0:
        return False
    try:
        done = subprocess.run([sys.executable, "-c", "import os; print(os.getuid())"], preexec_fn=as_other_user(),
                              capture_output=True, text=True, timeout=60, cwd="/")
    except (OSError, subprocess.SubprocessError):
        return False
    return done.returncode == 0 and done.stdout.strip() == str(OTHER_USER)


@contextlib.contextmanager
def private_config():
    """A new other user (`new_user()`), and a folder for Matplotlib's cache (MPLCONFIGDIR) of the test's own, owned
    by that user, who alone writes there; removed with what the processes left in it once the block ends. It lies in the temporary folder itself:
    Matplotlib asks access(2) whether it may write there, which judges by the user alone, without the capability
    to search root's folders (a folder under pytest's tmp_path, in root's folder of mode 700, would be refused and
    Matplotlib would make its /tmp/matplotlib-* folder after all)."""
    uid = new_user()
    folder = tempfile.mkdtemp(prefix="parvane-mplconfig-")
    try:
        os.chown(folder, uid, uid)
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)
