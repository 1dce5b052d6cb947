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
"""
import json
import os
import shlex
import subprocess
import sys

# Emulation is slower than the host: the tests' own limits are stretched.
TIME_FACTOR = 4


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


def main():
    build, out, programs = sys.argv[1], sys.argv[2], set(sys.argv[3:])
    listing = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build, check=True,
                             capture_output=True, text=True).stdout
    tests = json.loads(listing)["tests"]
    os.makedirs(out, exist_ok=True)
    seen = set()
    jobs = []
    for test in tests:
        command = test.get("command") or []
        if not command:
            continue
        program = os.path.basename(command[0])
        if not program.lower().endswith(".exe") or program[:-4] not in programs:
            continue
        seen.add(program[:-4])
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        folder = properties.get("WORKING_DIRECTORY", os.path.dirname(command[0]))
        number = f"{len(jobs) + 1:03d}"
        script = ["#!/bin/sh", f"# {test['name']}"] + environment_lines(properties)
        script.append(f"cd {shlex.quote(folder)} || exit 125")
        script.append("exec /share/wine-run " + " ".join(shlex.quote(a) for a in command))
        with open(os.path.join(out, number + ".sh"), "w") as f:
            f.write("\n".join(script) + "\n")
        seconds = int(properties.get("TIMEOUT", 1500) * TIME_FACTOR)
        expect = "pass"
        if properties.get("WILL_FAIL"):
            expect = "fail"
        elif "SKIP_RETURN_CODE" in properties:
            expect = f"skip={properties['SKIP_RETURN_CODE']}"
        jobs.append(f"{number}\t{seconds}\t{expect}\t{test['name']}")
    missing = programs - seen
    if missing:
        raise SystemExit("jobs.py: no runnable test for " + ", ".join(sorted(missing))
                         + " (is it built, and does its test run the program itself?)")
    with open(os.path.join(out, "jobs.list"), "w") as f:
        f.write("\n".join(jobs) + "\n")


if __name__ == "__main__":
    main()
