#!/usr/bin/env python3
"""Charts and tables of the growth benchmarks, from their printed figures.

    tools/bench-charts.py FIGURES.txt [--out docs/perf] [--doc docs/performance.md]

FIGURES.txt is the output of `tools/bench.sh --charts`: the run's header
lines ("run: KEY: VALUE") and the curves the benchmark programs print
through bench/GrowthTable.h:

    == curve NAME: TITLE
    axes: X LABEL | Y LABEL [| logx] [| logy]
    X_COLUMN SERIES ...
    rows ...
    note: ...
    == end

Writes one SVG chart per curve into the output folder (drawn by gnuplot),
and replaces the part of the document between the growth markers with the
run's facts, each chart and its table. Nothing is drawn by hand: run it
again on new figures and everything follows them.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

BEGIN_MARK = "<!-- growth curves: written by tools/bench-charts.py -->"
END_MARK = "<!-- end of growth curves -->"


class Curve:
    def __init__(self, name, title):
        self.name = name
        self.title = title
        self.x_label = ""
        self.y_label = ""
        self.log_x = False
        self.log_y = False
        self.columns = []
        self.rows = []
        self.notes = []
        self.program = ""


def parse(lines):
    """The run's facts (in order) and its curves; a malformed block is an error."""
    facts, curves = [], []
    curve, program = None, ""
    for number, raw in enumerate(lines, 1):
        line = raw.rstrip("\r\n")
        if curve is None:
            match = re.match(r"^== curve (\w+): (.*)$", line)
            if match:
                curve = Curve(match.group(1), match.group(2).strip())
                curve.program = program
                continue
            match = re.match(r"^run: ([^:]+): (.*)$", line)
            if match:
                facts.append((match.group(1).strip(), match.group(2).strip()))
                continue
            match = re.match(r"^== (\S+(?: \(native\))?)$", line)
            if match:
                program = match.group(1)
            continue
        if line == "== end":
            if not curve.columns or not curve.rows:
                raise ValueError(f"line {number}: curve {curve.name} has no rows")
            curves.append(curve)
            curve = None
        elif line.startswith("axes: "):
            parts = [part.strip() for part in line[len("axes: "):].split("|")]
            if len(parts) < 2:
                raise ValueError(f"line {number}: axes need an x and a y label")
            curve.x_label, curve.y_label = parts[0], parts[1]
            curve.log_x = "logx" in parts[2:]
            curve.log_y = "logy" in parts[2:]
        elif line.startswith("note: "):
            curve.notes.append(line[len("note: "):])
        elif not curve.columns:
            curve.columns = line.split()
        elif line.strip():
            cells = line.split()
            if len(cells) != len(curve.columns):
                raise ValueError(f"line {number}: curve {curve.name}: {len(cells)} cells, "
                                 f"{len(curve.columns)} columns")
            curve.rows.append(cells)
    if curve is not None:
        raise ValueError(f"curve {curve.name} does not end (a benchmark stopped early?)")
    return facts, curves


def gnuplot_quote(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def draw(curve, folder):
    """Writes folder/NAME.svg; the data go to gnuplot inline, "-" as missing."""
    path = os.path.join(folder, curve.name + ".svg")
    series = curve.columns[1:]
    script = [
        "set terminal svg size 720,420 dynamic font 'sans,12' background rgb 'white'",
        f"set output {gnuplot_quote(path)}",
        f"set title {gnuplot_quote(curve.title)} noenhanced",
        f"set xlabel {gnuplot_quote(curve.x_label)} noenhanced",
        f"set ylabel {gnuplot_quote(curve.y_label)} noenhanced",
        "set key outside right top noenhanced",
        "set grid",
        "set datafile missing '-'",
        "set yrange [0:*]" if not curve.log_y else "set logscale y",
    ]
    if curve.log_x:
        script.append("set logscale x")
    plots = [f"'-' using 1:2 with linespoints title {gnuplot_quote(name)}" for name in series]
    script.append("plot " + ", ".join(plots))
    for index in range(len(series)):
        for row in curve.rows:
            script.append(f"{row[0]} {row[index + 1]}")
        script.append("e")
    subprocess.run(["gnuplot"], input="\n".join(script) + "\n", text=True, check=True)
    return path


def markdown(facts, curves, folder, document):
    relative = os.path.relpath(folder, os.path.dirname(os.path.abspath(document)))
    out = [BEGIN_MARK, ""]
    for key, value in facts:
        out.append(f"- {key}: {value}")
    out.append("")
    for curve in curves:
        out.append(f"#### {curve.title}")
        out.append("")
        source = f" (`{curve.program}`)" if curve.program else ""
        out.append(f"![{curve.title}]({relative}/{curve.name}.svg){source}")
        out.append("")
        out.append("| " + " | ".join(curve.columns) + " |")
        out.append("|" + "---|" * len(curve.columns))
        for row in curve.rows:
            out.append("| " + " | ".join(row) + " |")
        out.append("")
        if curve.notes:
            for note in curve.notes:
                out.append(f"- {note}")
            out.append("")
    out.append(END_MARK)
    return "\n".join(out)


def replace_section(document, section):
    with open(document, encoding="utf-8") as handle:
        text = handle.read()
    begin, end = text.find(BEGIN_MARK), text.find(END_MARK)
    if begin < 0 or end < begin:
        raise ValueError(f"{document} has no growth markers")
    text = text[:begin] + section + text[end + len(END_MARK):]
    with tempfile.NamedTemporaryFile("w", encoding="utf-8", delete=False,
                                     dir=os.path.dirname(os.path.abspath(document))) as handle:
        handle.write(text)
        temporary = handle.name
    os.replace(temporary, document)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("figures", help="the printed figures of tools/bench.sh --charts")
    parser.add_argument("--out", default="docs/perf", help="folder of the charts")
    parser.add_argument("--doc", default="docs/performance.md", help="document whose growth section is rewritten")
    arguments = parser.parse_args()
    with open(arguments.figures, encoding="utf-8", errors="replace") as handle:
        facts, curves = parse(handle)
    if not curves:
        sys.exit(f"bench-charts: no curves in {arguments.figures}")
    names = [curve.name for curve in curves]
    duplicates = sorted({name for name in names if names.count(name) > 1})
    if duplicates:
        sys.exit(f"bench-charts: curves printed twice: {', '.join(duplicates)}")
    os.makedirs(arguments.out, exist_ok=True)
    # The folder holds this tool's charts only: a curve no longer printed
    # loses its chart.
    for stale in sorted(set(os.listdir(arguments.out)) - {name + ".svg" for name in names}):
        if stale.endswith(".svg"):
            os.remove(os.path.join(arguments.out, stale))
    for curve in curves:
        print(f"bench-charts: {draw(curve, arguments.out)}")
    replace_section(arguments.doc, markdown(facts, curves, arguments.out, arguments.doc))
    print(f"bench-charts: {len(curves)} curves into {arguments.doc}")


if __name__ == "__main__":
    try:
        main()
    except (ValueError, OSError, subprocess.CalledProcessError) as error:
        sys.exit(f"bench-charts: {error}")
