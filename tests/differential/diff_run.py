"""Differential run: the same scenarios against the native `sso` and its Python twin.

Usage: python diff_run.py --seed N --count M [--only KIND] [--show K]
Prints "NATIVE-MISSING" and exits 3 when the native module cannot be imported; otherwise prints one
line per hard difference (up to --show in full, the rest grouped), one line per group of soft
differences (exception messages), a summary line "DONE ...", and exits 1 when a hard difference was
found, else 0. A crash of the native module ends the process with its signal.
"""

import argparse
import collections
import faulthandler
import json
import os
import random
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(1, ROOT)

import diff_harness  # noqa: E402
import diff_scenarios  # noqa: E402


def load_modules():
    try:
        import sso
    except ImportError as e:
        print("NATIVE-MISSING", e)
        sys.exit(3)
    if not (getattr(sso, "__file__", None) or "").endswith(".so"):
        print("NATIVE-MISSING", getattr(sso, "__file__", None))
        sys.exit(3)
    from tests.twin import sso_twin
    return sso, sso_twin


def short(value, limit=3000):
    text = repr(value)
    return text if len(text) <= limit else text[:limit] + "..."


def first_difference(a, b):
    """Index and items of the first differing event, for a readable report."""
    for i, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return i, x, y
    return min(len(a), len(b)), a[len(b):][:1], b[len(a):][:1]


def signature(scen, native, twin, keys):
    where = scen.get("req", {}) and scen["req"]["path"] if scen["kind"] == "request" else scen["kind"]
    return (where, tuple(keys), native.get("exc"), twin.get("exc"))


def report(label, scen, native, twin, keys):
    print("HARD %s keys=%s" % (label, keys))
    print("  scenario:", json.dumps(scen, ensure_ascii=True, default=repr))
    for key in keys:
        if key == "events":
            i, x, y = first_difference(native["events"], twin["events"])
            print("  events differ at %d:\n    native: %s\n    twin:   %s" % (i, short(x), short(y)))
            print("    events before: %s" % short(twin["events"][:i][-6:]))
        else:
            print("  %s:\n    native: %s\n    twin:   %s" % (key, short(native.get(key)), short(twin.get(key))))
    print("  native exc: %s %s" % (native.get("exc"), short(native.get("msg"), 300)))
    print("  twin exc:   %s %s" % (twin.get("exc"), short(twin.get("msg"), 300)))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--count", type=int, default=500)
    parser.add_argument("--only", default=None)
    parser.add_argument("--show", type=int, default=3)
    parser.add_argument("--index", type=int, default=None, help="run only scenario number INDEX")
    parser.add_argument("--fixed", action="store_true", help="run the targeted scenarios instead")
    parser.add_argument("--outcomes", action="store_true", help="print the twin's outcome of each scenario")
    parser.add_argument("--twin-only", action="store_true", help="twin against itself: checks the harness")
    opts = parser.parse_args()
    faulthandler.enable()
    if opts.twin_only:
        from tests.twin import sso_twin
        native_mod = twin_mod = sso_twin
    else:
        native_mod, twin_mod = load_modules()
    hard = collections.Counter()
    soft = collections.Counter()
    shown = [0]
    ran = 0

    def check(label, scen):
        native = diff_harness.run(native_mod, scen)
        twin = diff_harness.run(twin_mod, scen)
        if opts.outcomes:
            print("OUTCOME %s: %s" % (label, short({k: v for k, v in twin.items() if k != "events"}, 400)))
        keys, soft_keys = diff_harness.compare(native, twin)
        if keys:
            hard[signature(scen, native, twin, keys)] += 1
            if shown[0] < opts.show:
                shown[0] += 1
                report(label, scen, native, twin, keys)
        elif soft_keys:
            soft[(twin.get("exc"), short(native.get("msg"), 200), short(twin.get("msg"), 200))] += 1

    if opts.fixed:
        for name, scen in diff_scenarios.FIXED:
            ran += 1
            check("fixed %r" % name, scen)
    else:
        gen = diff_scenarios.Gen(random.Random(opts.seed))
        for index in range(opts.count):
            scen = gen.scenario()
            if opts.only and scen["kind"] != opts.only:
                continue
            if opts.index is not None and index != opts.index:
                continue
            ran += 1
            check("seed=%d index=%d" % (opts.seed, index), scen)
    for sig, n in sorted(hard.items(), key=lambda item: -item[1]):
        print("HARD-GROUP %d x %s" % (n, sig))
    for sig, n in sorted(soft.items(), key=lambda item: -item[1]):
        print("SOFT %d x exc=%s native=%s twin=%s" % (n, *sig))
    print("DONE %s ran=%d hard=%d soft=%d" % ("fixed" if opts.fixed else "seed=%d" % opts.seed, ran,
                                              sum(hard.values()), sum(soft.values())))
    sys.exit(1 if hard else 0)


if __name__ == "__main__":
    main()
