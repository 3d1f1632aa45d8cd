#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer into
# a venv of its own (.venv-asan, or $SSO_ASAN_VENV) and runs the whole test
# suite on that build. Any sanitizer report, from pytest or from any process it
# starts, fails the script. Options go to pytest (e.g. -x, -k refresh).
#
# How it runs:
# - gcc's libasan and libubsan are preloaded, since the interpreter itself is
#   not built with them and the runtime must come first; child processes inherit
#   LD_PRELOAD, so interpreters started by the tests load the same build.
# - PYTHONMALLOC=malloc lets ASan see every object allocation.
# - Leak detection is off: the interpreter leaves memory behind at exit.
# - Reports go to files (log_path), so that a report from a subprocess whose
#   output a test swallows still fails the run.
# - The headless-browser tests are left out: chromedriver and chromium would
#   inherit the preloaded ASan runtime, which they are not built for (ASan
#   aborts them at start: its shadow memory clashes with their mappings). They
#   reach the module through the same HTTP requests as the HTTP end-to-end
#   tests, which do run here.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

venv=${SSO_ASAN_VENV:-$root/.venv-asan}
if [ ! -x "$venv/bin/python" ]; then
  if command -v pyenv >/dev/null 2>&1 && pyenv prefix 3.9 >/dev/null 2>&1; then
    py39="$(pyenv prefix 3.9)/bin/python3.9"
  else
    py39=$(command -v python3.9)
  fi
  "$py39" -m venv "$venv"
fi
py=$venv/bin/python
export PATH="$venv/bin:$PATH"
pip=("$py" -m pip install -q --disable-pip-version-check)

"${pip[@]}" -r requirements-dev.txt
"${pip[@]}" ./siblings
# The build runs without isolation, so CMake and Ninja must be at hand.
if ! cmake --version >/dev/null 2>&1 || ! ninja --version >/dev/null 2>&1; then
  "${pip[@]}" "cmake>=3.18,<5" "ninja>=1.10,<2"
fi

# The runtime that the tests preload must be the one the compiler links against.
export CC=gcc CXX=g++
libasan=$(realpath "$(gcc -print-file-name=libasan.so)")
libubsan=$(realpath "$(gcc -print-file-name=libubsan.so)")
for lib in "$libasan" "$libubsan"; do
  [ -f "$lib" ] || { echo "sanitize.sh: $lib not found (install gcc's libasan and libubsan)" >&2; exit 2; }
done

"${pip[@]}" --no-build-isolation --force-reinstall --no-deps \
  --config-settings=cmake.define.SSO_SANITIZE=ON --config-settings=build-dir=build/asan .

extension=$("$py" -c 'import importlib.util as u; print(u.find_spec("sso").origin)')
if ! ldd "$extension" | grep -q libasan; then
  echo "sanitize.sh: $extension is not built with AddressSanitizer" >&2
  exit 2
fi

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

status=0
env LD_PRELOAD="$libasan:$libubsan" \
  PYTHONMALLOC=malloc \
  PYTHONFAULTHANDLER=1 \
  ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=0:log_path=$logs/asan" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$logs/ubsan" \
  "$py" -m pytest -q -p no:cacheprovider --ignore=tests/e2e/test_e2e_browser.py tests "$@" || status=$?

reports=$(find "$logs" -type f | sort)
if [ -n "$reports" ]; then
  for report in $reports; do
    echo "==== sanitizer report: $(basename "$report")" >&2
    cat "$report" >&2
  done
  echo "sanitize.sh: sanitizer reports found" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "sanitize.sh: the test suite failed under the sanitizers (pytest exit $status)" >&2
  exit "$status"
fi
echo "sanitize.sh: no sanitizer report; the suite passed on the instrumented build"
