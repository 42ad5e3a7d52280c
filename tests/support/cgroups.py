"""A memory control group of a test's (or a benchmark's) own, made under this process's group on cgroup v2 or
on v1's memory controller, for processes started into it (`enter` as a subprocess's preexec_fn).

    group = private_memory_group("name")     # None where none can be made (no rights, no memory controller)
    group.set_limit(300 << 20)               # None: no limit
    subprocess.run(..., preexec_fn=group.enter)
    group.remove()                           # ends what is left in it, then removes it

    yield from own_memory_group("name")      # a pytest fixture's body: the group, skipped where none can be made
"""
import os
import signal
import time
import uuid


class MemoryGroup:
    def __init__(self, path, v2):
        self.path, self.v2 = path, v2
        self.limit_file = os.path.join(path, "memory.max" if v2 else "memory.limit_in_bytes")

    def _write(self, name, text):
        with open(os.path.join(self.path, name), "w") as fh:
            fh.write(text)

    def _read(self, name):
        with open(os.path.join(self.path, name)) as fh:
            return fh.read()

    def set_limit(self, limit):
        self._write(os.path.basename(self.limit_file), ("max" if self.v2 else "-1") if limit is None else str(limit))

    def usage(self):
        return int(self._read("memory.current" if self.v2 else "memory.usage_in_bytes"))

    def enter(self):
        """Moves the calling process into the group (a subprocess's preexec_fn)."""
        self._write("cgroup.procs", str(os.getpid()))

    def pids(self):
        return [int(p) for p in self._read("cgroup.procs").split()]

    def remove(self):
        end = time.monotonic() + 10
        while time.monotonic() < end:
            for pid in self.pids():
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
            try:
                os.rmdir(self.path)
                return
            except OSError:
                time.sleep(0.05)


def private_memory_group(name):
    """A new memory control group under this process's own, or None where none can be made."""
    try:
        with open("/proc/self/cgroup") as fh:
            lines = [line.rstrip("\n").split(":", 2) for line in fh]
    except OSError:
        return None
    tag = f"{name}-{os.getpid()}-{uuid.uuid4().hex[:8]}"
    for _, controllers, path in lines:
        if controllers == "":
            base = "/sys/fs/cgroup" + path.rstrip("/")
            v2 = True
            try:
                with open(os.path.join(base, "cgroup.subtree_control")) as fh:
                    if "memory" not in fh.read().split():
                        continue
            except OSError:
                continue
        elif "memory" in controllers.split(","):
            mount = "/sys/fs/cgroup/" + ("memory" if controllers == "memory" else controllers)
            base = mount + path.rstrip("/")
            v2 = False
        else:
            continue
        try:
            os.mkdir(os.path.join(base, tag))
        except OSError:
            continue
        group = MemoryGroup(os.path.join(base, tag), v2)
        try:
            group.set_limit(None)
            if not v2:
                # swap would let a process over its limit live on instead of being killed
                try:
                    group._write("memory.swappiness", "0")
                except OSError:
                    pass
            else:
                try:
                    group._write("memory.swap.max", "0")
                except OSError:
                    pass
        except OSError:
            group.remove()
            continue
        return group
    return None


def own_memory_group(name):
    """A fixture's body: a private memory group for the test, removed after it; the test is skipped where none
    can be made."""
    import pytest

    group = private_memory_group(name)
    if group is None:
        pytest.skip("no memory control group of the test's own can be made here (needs root and a memory "
                    "controller)")
    yield group
    group.remove()
