#!/usr/bin/env bash
# Runs the differential and safety suites with the collector at its most eager
# and freed memory poisoned, on the build in .venv (scripts/setup.sh makes it):
# - every Python process that the run starts (pytest and the children it
#   spawns) sets gc.set_threshold(1) at start-up, through a sitecustomize on
#   PYTHONPATH, so that nearly every allocation of a tracked object collects
#   and runs whatever finalizers are due;
# - PYTHONMALLOC=debug fills freed memory with a pattern, so that a read of an
#   object the module failed to hold shows as a crash or a wrong value.
# A crash, a failed test or a fatal error from the debug allocator fails the run.
# Options go to pytest.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
py=.venv/bin/python
[ -x "$py" ] || bash scripts/setup.sh

site=$(mktemp -d)
trap 'rm -rf "$site"' EXIT
cat >"$site/sitecustomize.py" <<'PY'
import gc

gc.set_threshold(1)
PY

env PYTHONPATH="$site${PYTHONPATH:+:$PYTHONPATH}" \
  PYTHONMALLOC=debug \
  PYTHONFAULTHANDLER=1 \
  "$py" -m pytest -q -p no:cacheprovider tests/differential tests/safety "$@"
echo "stress.sh: the suites passed with gc.set_threshold(1) and PYTHONMALLOC=debug"
