#!/usr/bin/env python3
"""Turns the tests ctest knows for chosen programs of a build into guest jobs.

    jobs.py BUILD_DIR OUT_DIR PROGRAM...

For every test whose command runs one of PROGRAM (a name without ".exe"),
writes OUT_DIR/NNN.sh, a shell script that sets the test's environment, enters
its working folder and runs the program under the guest's 32-bit Wine, and a
line "NNN<TAB>seconds<TAB>expect<TAB>name" to OUT_DIR/jobs.list, where expect
is "pass", "fail" (WILL_FAIL) or "skip=N" (SKIP_RETURN_CODE). A chosen
program with no test, or a test whose form cannot run in the guest, is an
error: nothing is left out silently.

BUILD_DIR/guest-expected-failures.txt (from ORVELLO_GUEST_EXPECTED_FAILURES)
names test cases known to fail in 32 bits, as PROGRAM:Suite.Case separated by
";". They are left out of their program's tests and run alone as jobs that
must fail, so a case that starts to pass is reported.
"""
import json
import os
import shlex
import subprocess
import sys

# Emulation is slower than the host: the tests' own limits are stretched.
TIME_FACTOR = 6


def environment_lines(properties):
    lines = []
    for entry in properties.get("ENVIRONMENT", []):
        name, _, value = entry.partition("=")
        lines.append(f"export {name}={shlex.quote(value)}")
    for entry in properties.get("ENVIRONMENT_MODIFICATION", []):
        name, _, change = entry.partition("=")
        op, _, value = change.partition(":")
        if op == "set":
            lines.append(f"export {name}={shlex.quote(value)}")
        elif op in ("unset", "reset"):
            lines.append(f"unset {name}")
        else:
            raise SystemExit(f"jobs.py: {name}: environment change '{op}' is not supported in the guest")
    return lines


def program_of(test):
    command = test.get("command") or [""]
    name = os.path.basename(command[0])
    return name[:-4] if name.lower().endswith(".exe") else ""


def expected_failures(build):
    path = os.path.join(build, "guest-expected-failures.txt")
    cases = {}
    if os.path.exists(path):
        for entry in open(path).read().strip().split(";"):
            if entry:
                program, _, case = entry.partition(":")
                cases.setdefault(program, []).append(case)
    return cases


def without_cases(command, cases):
    """The command with CASES added to the negative part of its test filter."""
    for i, argument in enumerate(command):
        if argument.startswith("--gtest_filter="):
            pattern = argument[len("--gtest_filter="):]
            joiner = ":" if "-" in pattern else "-"
            return command[:i] + [argument + joiner + ":".join(cases)] + command[i + 1:]
    return command + ["--gtest_filter=*-" + ":".join(cases)]


def main():
    build, out, order = sys.argv[1], sys.argv[2], sys.argv[3:]
    programs = set(order)
    listing = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build, check=True,
                             capture_output=True, text=True).stdout
    tests = json.loads(listing)["tests"]
    os.makedirs(out, exist_ok=True)
    seen = set()
    known = expected_failures(build)
    jobs = []
    # Jobs run in the order of the programs named (the quick ones first).
    tests = sorted(tests, key=lambda t: order.index(program_of(t)) if program_of(t) in programs else len(order))
    for test in tests:
        command = test.get("command") or []
        if not command:
            continue
        program = program_of(test)
        if program not in programs:
            continue
        seen.add(program)
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        folder = properties.get("WORKING_DIRECTORY", os.path.dirname(command[0]))
        seconds = int(properties.get("TIMEOUT", 1500) * TIME_FACTOR)
        expect = "pass"
        if properties.get("WILL_FAIL"):
            expect = "fail"
        elif "SKIP_RETURN_CODE" in properties:
            expect = f"skip={properties['SKIP_RETURN_CODE']}"
        runs = [(test["name"], command, expect)]
        cases = known.get(program, [])
        if cases:
            runs = [(test["name"], without_cases(command, cases), expect)]
            if not any(a.startswith("--gtest_filter=") for a in command):
                runs += [(f"{test['name']} {case} (expected failure)", command + ["--gtest_filter=" + case], "fail")
                         for case in cases]
        for name, arguments, expectation in runs:
            number = f"{len(jobs) + 1:03d}"
            script = ["#!/bin/sh", f"# {name}"] + environment_lines(properties)
            script.append(f"export ORVELLO_TEST_TIME_FACTOR={TIME_FACTOR}")
            script.append(f"cd {shlex.quote(folder)} || exit 125")
            script.append("exec /share/wine-run " + " ".join(shlex.quote(a) for a in arguments))
            with open(os.path.join(out, number + ".sh"), "w") as f:
                f.write("\n".join(script) + "\n")
            jobs.append(f"{number}\t{seconds}\t{expectation}\t{name}")
    missing = programs - seen
    if missing:
        raise SystemExit("jobs.py: no runnable test for " + ", ".join(sorted(missing))
                         + " (is it built, and does its test run the program itself?)")
    with open(os.path.join(out, "jobs.list"), "w") as f:
        f.write("\n".join(jobs) + "\n")


if __name__ == "__main__":
    main()
