"""Owner tags as an earlier build wrote them, for the tests of the leftovers and staging-folder sweeps."""
import os


def scope_without_time():
    """The scope of this boot and PID namespace as the build before the time namespace joined it hashed it:
    FNV-1a over the boot id and the PID namespace alone."""
    h = 1469598103934665603
    with open("/proc/sys/kernel/random/boot_id") as f:
        boot = f.read()
    for text in (boot, os.readlink("/proc/self/ns/pid")):
        for c in text.encode() + b"\xff":
            h = ((h ^ c) * 1099511628211) % 2**64
    return f"{(h ^ (h >> 32)) & 0xffffffff:08x}"
