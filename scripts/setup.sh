#!/usr/bin/env bash
# Prepares .venv with CPython 3.9, the stand-in sibling packages, the tools and the
# extension built from this checkout. Safe to run again; it rebuilds the extension.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

if [ ! -x .venv/bin/python ]; then
  if command -v pyenv >/dev/null 2>&1 && pyenv prefix 3.9 >/dev/null 2>&1; then
    py39="$(pyenv prefix 3.9)/bin/python3.9"
  else
    py39=$(command -v python3.9)
  fi
  "$py39" -m venv .venv
fi
py=.venv/bin/python
"$py" -m pip install -q --disable-pip-version-check -r requirements-dev.txt
"$py" -m pip install -q --disable-pip-version-check ./siblings
"$py" -m pip install -q --disable-pip-version-check --no-build-isolation --force-reinstall --no-deps .
"$py" -c "import sso" 
