#!/usr/bin/env python3
"""Runs the benchmark programs of a build and prints each operation's cost beside its floor.

Every program reports pairs of benchmarks named ".../library" and ".../floor". They run with
repetitions, in random interleaved order, and the ratio of a pair is the ratio of the medians of
their real times. Heap figures (allocations per run, blocks of 4096 bytes or more, peak heap)
come from the programs' counters; the configuration program also reports the peak memory of
reading its largest file in a fresh process.

    python3 bench/run_benchmarks.py [--build build/bench] [--repetitions 9] [--json out.json]
"""

import argparse
import json
import os
import subprocess
import sys

# Goal of the ratio library / floor for each group of benchmarks, by name prefix.
GOALS = [
    ("identity.", 1.10),
    ("setup.", 1.10),
    ("config.", 1.20),
    ("text.", 1.20),
]


def goal_for(name):
    for prefix, goal in GOALS:
        if name.startswith(prefix):
            return goal
    return None


def run_program(path, repetitions, min_time, extra):
    command = [
        path,
        f"--benchmark_repetitions={repetitions}",
        "--benchmark_enable_random_interleaving=true",
        f"--benchmark_min_time={min_time}",
        "--benchmark_format=json",
    ] + extra
    print("$ " + " ".join(command), file=sys.stderr, flush=True)
    result = subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True)
    if not result.stdout.strip():
        return {"benchmarks": []}  # the filter matched nothing in this program
    return json.loads(result.stdout)


def medians(report):
    """{run name: {"time": median real time in ns, counters...}} from a program's JSON."""
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    figures = {}
    for entry in report["benchmarks"]:
        if entry.get("error_occurred"):
            figures.setdefault(entry["run_name"], {"error": entry.get("error_message", "error"),
                                                   "order": entry.get("family_index", 0)})
            continue
        if entry.get("run_type") != "aggregate" or entry.get("aggregate_name") != "median":
            continue
        row = {"time": entry["real_time"] * scale[entry["time_unit"]],
               "order": entry.get("family_index", 0)}
        for key in ("allocs", "allocs_4k", "peak_heap", "peak_rss"):
            if key in entry:
                row[key] = entry[key]
        figures[entry["run_name"]] = row
    return figures


def format_time(ns):
    for unit, factor in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= factor:
            return f"{ns / factor:.3g} {unit}"
    return f"{ns:.3g} ns"


def pair_rows(figures):
    rows = []
    for name, library in sorted(figures.items(), key=lambda item: item[1]["order"]):
        if not name.endswith("/library"):
            continue
        base = name[: -len("/library")]
        floor = figures.get(base + "/floor")
        if floor is None:
            continue
        if "error" in library or "error" in floor:
            rows.append({"name": base, "error": library.get("error") or floor.get("error")})
            continue
        ratio = library["time"] / floor["time"]
        rows.append({
            "name": base,
            "library_ns": library["time"],
            "floor_ns": floor["time"],
            "ratio": ratio,
            "goal": goal_for(base),
            "library_allocs": library.get("allocs"),
            "floor_allocs": floor.get("allocs"),
            "library_allocs_4k": library.get("allocs_4k"),
            "floor_allocs_4k": floor.get("allocs_4k"),
        })
    return rows


def print_table(rows, extras):
    print("| Benchmark | Library | Floor | Ratio (median) | Goal | Heap blocks per run, library / floor "
          "| Of them 4 KB or more |")
    print("|---|---|---|---|---|---|---|")
    for row in rows:
        if "error" in row:
            print(f"| {row['name']} | - | - | not run: {row['error']} | | | |")
            continue
        goal = row["goal"]
        verdict = "" if goal is None else (" (met)" if row["ratio"] <= goal else " (missed)")
        def pair(key):
            library, floor = row["library_" + key], row["floor_" + key]
            return "" if library is None or floor is None else f"{library:.4g} / {floor:.4g}"
        print(f"| {row['name']} | {format_time(row['library_ns'])} | "
              f"{format_time(row['floor_ns'])} | {row['ratio']:.2f}{verdict} | "
              f"{'' if goal is None else f'<= {goal:.2f}'} | {pair('allocs')} | "
              f"{pair('allocs_4k')} |")
    for line in extras:
        print(line)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/bench", help="the bench preset's build folder")
    parser.add_argument("--repetitions", type=int, default=9)
    parser.add_argument("--min-time", default="0.1", help="seconds per repetition of a benchmark")
    parser.add_argument("--filter", default="", help="regular expression of benchmarks to run")
    parser.add_argument("--programs", nargs="*", default=[],
                        help="run only programs whose names contain one of these words")
    parser.add_argument("--json", help="also write the rows as JSON to this file")
    args = parser.parse_args()

    bin_dir = os.path.join(args.build, "bin")
    programs = sorted(p for p in os.listdir(bin_dir) if p.startswith("tandem_") and p.endswith("_bench"))
    if args.programs:
        programs = [p for p in programs if any(word in p for word in args.programs)]
    if not programs:
        sys.exit(f"no benchmark programs in {bin_dir}: build the bench preset first")

    rows, extras, raw = [], [], {}
    for program in programs:
        extra = [f"--benchmark_filter={args.filter}"] if args.filter else []
        report = run_program(os.path.join(bin_dir, program), args.repetitions, args.min_time, extra)
        raw[program] = report
        rows.extend(pair_rows(medians(report)))
        for key, value in sorted(report.get("context", {}).items()):
            if key.startswith("tandem_"):
                extras.append(f"- {key[len('tandem_'):].replace('_', ' ')}: {value}")

    print_table(rows, extras)
    if args.json:
        with open(args.json, "w") as out:
            json.dump({"rows": rows, "notes": extras}, out, indent=2)


if __name__ == "__main__":
    main()
