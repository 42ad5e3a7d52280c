"""The sanitizer stage's switch for a test's own processes (scripts/asan_test.sh)."""
import os


def without_vptr_check():
    """The environment variables that turn UBSan's vptr check off in a process started with them, where the stage
    runs (none elsewhere): for a process left no free descriptor, where the check, which opens a pipe to ask
    whether a vtable can be read, would take a valid object for one of an invalid vptr. AddressSanitizer and the
    other checks stay on."""
    lib = os.environ.get("PARVANE_UBSAN_WITHOUT_VPTR")
    if not lib:
        return {}
    preload = os.environ.get("LD_PRELOAD", "").replace(":", " ").split()
    # its handlers before the UBSan runtime's, after the ASan runtime (which must come first)
    at = next((i for i, path in enumerate(preload) if os.path.basename(path).startswith("libubsan")), len(preload))
    return {"LD_PRELOAD": " ".join(preload[:at] + [lib] + preload[at:])}
