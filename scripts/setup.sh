#!/usr/bin/env bash
# Prepares a venv with the stand-in sibling packages, the tools and the extension
# built from this checkout. Safe to run again; it rebuilds the extension.
#
# By default the venv is .venv on CPython 3.9 with the newest Flask. Other legs:
#   SSO_PYTHON   interpreter version for pyenv (3.9, 3.13, ...), or "newest" for
#                the newest CPython 3 that pyenv has (else the newest python3.X
#                on the path)
#   SSO_VENV     the venv's directory
#   SSO_CONSTRAINTS  a pip constraints file, e.g. requirements-flask-low.txt
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

version=${SSO_PYTHON:-3.9}
venv=${SSO_VENV:-.venv}

find_python() {
  local want=$1
  if [ "$want" = newest ]; then
    if command -v pyenv >/dev/null 2>&1; then
      want=$(pyenv versions --bare 2>/dev/null | grep -E '^3\.[0-9]+\.[0-9]+$' | sort -V | tail -n 1)
    else
      want=
    fi
    if [ -z "$want" ]; then
      for minor in $(seq 20 -1 9); do
        if command -v "python3.$minor" >/dev/null 2>&1; then
          command -v "python3.$minor"
          return
        fi
      done
      command -v python3
      return
    fi
  fi
  local minor=${want%.*}
  [ "$minor" = "${minor%.*}" ] && minor=$want  # "3.13" rather than "3.13.0"
  if command -v pyenv >/dev/null 2>&1 && pyenv prefix "$want" >/dev/null 2>&1; then
    echo "$(pyenv prefix "$want")/bin/python$minor"
  else
    command -v "python$minor"
  fi
}

if [ ! -x "$venv/bin/python" ]; then
  "$(find_python "$version")" -m venv "$venv"
fi
py=$venv/bin/python
pip=("$py" -m pip install -q --disable-pip-version-check)
constraints=()
if [ -n "${SSO_CONSTRAINTS:-}" ]; then
  constraints=(-c "$SSO_CONSTRAINTS")
fi
"${pip[@]}" "${constraints[@]}" -r requirements-dev.txt
"${pip[@]}" "${constraints[@]}" ./siblings
# A venv made before the distribution got its own name holds the module as "sso".
if "$py" -m pip show -q sso >/dev/null 2>&1; then
  "$py" -m pip uninstall -q -y sso
fi
"${pip[@]}" --no-build-isolation --force-reinstall --no-deps .
"$py" -c "import sso"
