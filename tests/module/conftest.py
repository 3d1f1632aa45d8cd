"""Helpers for the load-time tests: fresh interpreters and temporary packages.

Import-time behaviour can only be seen once per process, so those tests run a
short script in a new interpreter (isolated mode: no current directory, no
user site) and read back one JSON line that the script prints.
"""

import json
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import sso

EXTENSION = Path(sso.__file__)

# Modules the body imports before "flask".
STDLIB_IMPORTS = ["uuid", "json", "base64", "urllib.parse", "typing", "datetime"]

# No module is imported here beyond `sys`, so that a script sees which modules
# the load itself brings in.
_PRELUDE = """\
import sys as _sys
_sys.path[:0] = {front!r}

def emit(value):
    import json
    print("RESULT " + json.dumps(value))

def describe(exc):
    return [type(exc).__name__, str(exc)]

def own_names(module):
    return [k for k in vars(module) if not (k.startswith("__") and k.endswith("__"))]
"""

def join_sources(*fragments):
    """Joins fragments of source text, each dedented on its own."""
    return "\n".join(textwrap.dedent(fragment) for fragment in fragments)


def write_tree(root, files):
    """Writes {relative path: source text or tuple of fragments} below `root`."""
    for relative, text in files.items():
        target = root / relative
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(join_sources(*text) if isinstance(text, tuple) else join_sources(text))


def copy_extension(directory):
    """Puts a copy of the built extension into `directory`, under its own file name."""
    directory.mkdir(parents=True, exist_ok=True)
    shutil.copy2(EXTENSION, directory / EXTENSION.name)


@pytest.fixture
def run_python(tmp_path):
    """run_python(*fragments, front=[dirs]) -> the value the script emitted.

    The script is the fragments of source joined; `front` directories go before the
    interpreter's own path entries.
    """

    def run(*fragments, front=()):
        source = join_sources(_PRELUDE.format(front=[str(d) for d in front]), *fragments)
        path = tmp_path / "script.py"
        path.write_text(source)
        proc = subprocess.run(
            [sys.executable, "-I", str(path)],
            cwd=str(tmp_path),
            capture_output=True,
            text=True,
            timeout=60,
        )
        assert proc.returncode == 0, proc.stderr
        lines = [line for line in proc.stdout.splitlines() if line.startswith("RESULT ")]
        assert len(lines) == 1, proc.stdout + proc.stderr
        return json.loads(lines[0][len("RESULT "):])

    return run
