#!/usr/bin/env bash
# Sets everything up on a fresh machine and runs the whole test suite:
# formatting, the extension built with warnings as errors, and pytest.
# SSO_PYTHON, SSO_VENV and SSO_CONSTRAINTS choose another leg (scripts/setup.sh).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

# The browser end-to-end test drives Debian's chromium; install it when we can.
if ! command -v chromium >/dev/null 2>&1 || ! command -v chromedriver >/dev/null 2>&1; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq chromium chromium-driver >/dev/null
  fi
fi

bash scripts/setup.sh
venv=${SSO_VENV:-.venv}
py=$venv/bin/python
"$py" - <<'PY'
import sys
from importlib.metadata import version
print("leg: CPython", sys.version.split()[0], "Flask", version("flask"), "Werkzeug", version("werkzeug"))
PY

"$venv/bin/clang-format" --dry-run -Werror sso/*.cpp sso/*.h

"$py" -m pytest -q -p no:cacheprovider tests "$@"
