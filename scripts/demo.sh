#!/usr/bin/env bash
# Prepares .venv (scripts/setup.sh) and serves the demo application with its
# stand-in SSO provider on 127.0.0.1. Options go to `python -m demo`:
#   --port N (default $DEMO_PORT or 5000), --debug (the blueprint's /sso/debug page),
#   --token-life SECONDS.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/setup.sh
exec .venv/bin/python -m demo "$@"
