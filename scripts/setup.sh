#!/usr/bin/env bash
# Installs what building and testing need on a fresh machine: system packages
# (libzstd headers, ccache, g++ and its sanitizer runtimes, the OpenMP runtime, pgrep), a virtual environment on Python 3.12 where the
# machine has it, and the Python dependencies. Safe to run again: it only adds
# what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
VENV=${VENV:-.venv}

need_apt=()
[ -f /usr/include/zstd.h ] || need_apt+=(libzstd-dev)
[ -f /usr/include/zlib.h ] || need_apt+=(zlib1g-dev)
command -v ccache >/dev/null 2>&1 || need_apt+=(ccache)
command -v g++ >/dev/null 2>&1 || need_apt+=(g++)
# the OpenMP runtime LightGBM and the module's loss teams share
ldconfig -p 2>/dev/null | grep -q 'libgomp\.so\.1 ' || need_apt+=(libgomp1)
# pgrep: joblib's worker pool ends a worker's tree with it
command -v pgrep >/dev/null 2>&1 || need_apt+=(procps)
SUDO=""; [ "$(id -u)" = 0 ] || SUDO=sudo
if [ ${#need_apt[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need_apt[@]}"
fi
# the sanitizer stage (make asan-test) preloads the compiler's AddressSanitizer
# and UndefinedBehaviorSanitizer runtimes, which come with its libgcc-N-dev
for lib in libasan.so libubsan.so; do
  if [ ! -f "$(g++ -print-file-name=$lib)" ]; then
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "libgcc-$(g++ -dumpversion | cut -d. -f1)-dev"
    break
  fi
done

pick_python() {
  for c in "${PYTHON:-}" "$HOME/.pyenv/versions/3.12"*/bin/python3.12 python3.12 python3; do
    [ -n "$c" ] || continue
    if command -v "$c" >/dev/null 2>&1; then echo "$c"; return; fi
  done
}
if [ ! -x "$VENV/bin/python" ]; then
  py=$(pick_python)
  "$py" -m venv "$VENV"
fi
stamp="$VENV/.deps-$(sha1sum pyproject.toml | cut -c1-12)"
if [ ! -f "$stamp" ]; then
  "$VENV/bin/python" -m pip install -q -U pip
  "$VENV/bin/python" -m pip install -q "numpy>=2" "pandas>=2.2,<3" "lightgbm>=4.5,<5" scipy matplotlib \
      "joblib>=1.5" zstandard pybind11 pytest pytest-xdist scikit-build-core ninja cmake
  touch "$stamp"
fi
