"""The type information installed with the module, as mypy sees it in a user's application."""

import re
import subprocess
import sys
from importlib import metadata
from pathlib import Path

import pytest

import sso

HERE = Path(__file__).parent
# The stand-in siblings carry no type information; a user would let mypy read
# them as they are, or treat them as untyped.
CONFIGS = {
    "siblings read": "[mypy]\nfollow_untyped_imports = True\n",
    "siblings untyped": (
        "[mypy]\n[mypy-qor_engine,qor_engine_rest,qor_token_flask,qor_user]\n"
        "ignore_missing_imports = True\n"
    ),
}


def mypy(tmp_path, config, source):
    ini = tmp_path / "mypy.ini"
    ini.write_text(config)
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--config-file", str(ini), "--no-incremental",
         "--cache-dir", str(tmp_path / "cache"), "--show-error-codes", str(HERE / source)],
        cwd=str(tmp_path),
        capture_output=True,
        text=True,
        timeout=300,
    )
    errors = re.findall(r"^[^:\n]+:(\d+): error: .*\[([a-z-]+)\]$", proc.stdout, re.MULTILINE)
    return proc, [(int(line), code) for line, code in errors]


def marked_mistakes(source):
    lines = (HERE / source).read_text().splitlines()
    return [(number, line.split("# mistake: ")[1])
            for number, line in enumerate(lines, 1) if "# mistake: " in line]


def test_stubs_come_with_the_distribution():
    files = {str(path) for path in metadata.files("qor-sso-flask")}
    assert "sso-stubs/__init__.pyi" in files
    assert Path(metadata.distribution("qor-sso-flask").locate_file("sso-stubs/__init__.pyi")).is_file()
    # The stubs describe the module that the same distribution installs.
    assert Path(sso.__file__).parent == Path(metadata.distribution("qor-sso-flask").locate_file(""))


@pytest.mark.parametrize("config", list(CONFIGS))
def test_a_correct_application_passes(tmp_path, config):
    proc, errors = mypy(tmp_path, CONFIGS[config], "app_ok.py")
    assert (proc.returncode, errors) == (0, []), proc.stdout + proc.stderr


@pytest.mark.parametrize("config", list(CONFIGS))
def test_mistakes_are_flagged(tmp_path, config):
    proc, errors = mypy(tmp_path, CONFIGS[config], "app_mistakes.py")
    assert proc.returncode == 1, proc.stdout + proc.stderr
    assert errors == marked_mistakes("app_mistakes.py"), proc.stdout
    assert '"sso_provider"' in proc.stdout and '"token_life"' in proc.stdout
