"""A private mount namespace for the tests that plant files in /dev/shm and the temporary folder or sweep
them: its own tmpfs over /dev/shm and /tmp, so that a fault in the sweep can only touch what the test put
there, never another session's files on the machine.

A keeper process holds the namespace; the test's programs enter it (`command`), and the test reads and
plants files through the keeper's view of it (`path`). Where no namespace can be made, the test is skipped
with the reason."""
import os
import shlex
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
NOBODY = 65534



def kept_in_tmp():
    """The folders of /tmp that the namespace's programs need as they are: the checkout, the interpreter and its
    packages, where a clone or a virtual environment lies in /tmp (the fresh tmpfs would hide them)."""
    paths = [HERE, sys.executable, sys.prefix, *(p for p in sys.path if p)]
    tops = set()
    for p in paths:
        for q in (os.path.abspath(p), os.path.realpath(p)):
            parts = q.split(os.sep)
            if len(parts) > 2 and parts[1] == "tmp" and parts[2]:
                tops.add(parts[2])
    return sorted(tops)


def setup_script(shm_size=None, tmp_size=None):
    # the old /tmp stays open as fd 3, so its folders can be bound back over the new tmpfs; -c keeps mount from
    # resolving /proc/self/fd/3 to the text "/tmp", which would name the new tmpfs
    keep = "".join(f" && mkdir -p {shlex.quote('/tmp/' + t)} && mount -c --bind {shlex.quote('/proc/self/fd/3/' + t)} "
                   f"{shlex.quote('/tmp/' + t)}" for t in kept_in_tmp())
    def options(size):
        return "mode=1777" + (f",size={size}" if size else "")

    return (f"exec 3</tmp && mount -t tmpfs -o {options(shm_size)} parvane-test /dev/shm "
            f"&& mount -t tmpfs -o {options(tmp_size)} parvane-test /tmp" + keep +
            " && exec 3<&- && echo ready && exec sleep 3600")


class PrivateMounts:
    """`shm_size` and `tmp_size` (a tmpfs size such as "1m") make the namespace's /dev/shm or /tmp that small."""

    def __init__(self, shm_size=None, tmp_size=None):
        try:
            self.keeper = subprocess.Popen(["unshare", "--mount", "--propagation", "private", "sh", "-c",
                                            setup_script(shm_size, tmp_size)],
                                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        except FileNotFoundError:
            pytest.skip("no private mount namespace can be made here (no unshare command)")
        ready = self.keeper.stdout.readline().strip()
        if ready != "ready":
            self.keeper.kill()
            why = self.keeper.communicate()[1].strip()
            pytest.skip(f"no private mount namespace can be made here ({why or 'unshare failed'}; needs root)")
        self.root = f"/proc/{self.keeper.pid}/root"
        self.kept = kept_in_tmp()  # folders of the real /tmp bound into the namespace's

    def path(self, inside):
        """The path, as the test sees it, of `inside` as the namespace's programs see it."""
        return self.root + inside

    def command(self, argv, pid_namespace=False, time_namespace=False):
        """`argv` run inside the namespace; with `pid_namespace`, also in a PID namespace of its own (where it is
        process 1), sharing this namespace's /dev/shm and /tmp; with `time_namespace`, in a time namespace of its
        own whose boot time is a day later (every start time it reads in /proc is shifted by that)."""
        inner = ["unshare", "--pid", "--fork", "--mount-proc", *argv] if pid_namespace else list(argv)
        if time_namespace:
            inner = ["unshare", "--time", "--boottime", "86400", *inner]
        return ["nsenter", f"--mount=/proc/{self.keeper.pid}/ns/mnt", "--", *inner]

    def python(self, *args, **namespaces):
        return self.command([sys.executable, *args], **namespaces)

    def env(self):
        return dict(os.environ, TMPDIR="/tmp", PYTHONPATH=os.pathsep.join([HERE, *(p for p in sys.path if p)]))

    def script(self, name, *args, **namespaces):
        """The command that runs the script `name` of this folder with `args` inside the namespace."""
        return self.python(os.path.join(HERE, name), *map(str, args), **namespaces)

    def run(self, name, *args, timeout=240, **namespaces):
        return subprocess.run(self.script(name, *args, **namespaces), env=self.env(),
                              capture_output=True, text=True, timeout=timeout)

    def close(self):
        self.keeper.kill()
        self.keeper.wait()


def pid_namespaces_available(mounts):
    done = subprocess.run(mounts.command(["true"], pid_namespace=True), capture_output=True)
    return done.returncode == 0


def time_namespaces_available(mounts):
    done = subprocess.run(mounts.command(["true"], time_namespace=True), capture_output=True)
    return done.returncode == 0
