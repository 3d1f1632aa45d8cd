"""The native module against its Python twin, on the same requests and the same collaborators.

Each run happens in a child interpreter (diff_run.py), so that a crash of the native module is
reported as a crash with its signal instead of taking pytest down with it.
"""

import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
RUNNER = os.path.join(HERE, "diff_run.py")
NATIVE_MISSING = 3


def run(*args):
    proc = subprocess.run([sys.executable, RUNNER, *args], cwd=ROOT, capture_output=True, text=True,
                          timeout=240)
    output = proc.stdout + proc.stderr
    if proc.returncode == NATIVE_MISSING:
        pytest.skip("the native sso module is not importable: " + proc.stdout.strip())
    if proc.returncode < 0:
        pytest.fail("diff_run.py %s crashed with signal %d:\n%s" % (" ".join(args), -proc.returncode,
                                                                   output[-8000:]))
    # Differences in exception messages only are listed but are no failure.
    print(output)
    assert proc.returncode == 0, output[-12000:]
    assert "DONE" in proc.stdout and " hard=0 " in proc.stdout, output[-4000:]
    return proc.stdout


def test_harness_replays_the_twin_exactly():
    # The twin against itself: the collaborators and the records must be deterministic.
    out = run("--twin-only", "--seed", "0", "--count", "800")
    assert " soft=0" in out


def test_targeted_scenarios_match():
    run("--fixed", "--show", "10")


@pytest.mark.parametrize("seed", [1, 2, 3, 4])
def test_random_scenarios_match(seed):
    run("--seed", str(seed), "--count", "1500", "--show", "5")
