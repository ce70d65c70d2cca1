#!/usr/bin/env python3
"""Runs every benchmark pair of a build once, without timing anything, and fails on a skip.

A pair whose floor no longer makes the same platform calls as the library is skipped by its
program (the journal check before timing), and so is one whose result check fails; the peers
beside a pair (".../peer-NAME", ".../reference-NAME") run too and count the same. A timed run
only prints such a pair as "not run"; this smoke run, meant for CI, exits with status 1 when any
benchmark is skipped, when a ".../library" has no ".../floor" beside it or the other way round,
or when a program reports no pair at all. The two text programs that are no Google Benchmark
programs (tandem_text_threads, tandem_text_first) run once briefly and must exit with status 0,
which they do only when every conversion gave the expected text.

    python3 bench/smoke_run.py [--build build/bench]
"""

import argparse
import json
import os
import subprocess
import sys


def run_program(path):
    # One repetition with the shortest minimum time: each benchmark runs its checks and a few
    # iterations. The figures are not looked at.
    command = [path, "--benchmark_repetitions=1", "--benchmark_min_time=0.001",
               "--benchmark_format=json"]
    result = subprocess.run(command, stdout=subprocess.PIPE, text=True)
    if result.returncode != 0:
        return None, [f"exited with status {result.returncode}"]
    return json.loads(result.stdout), []


def problems_of(report):
    """The names of the program's pairs, and everything wrong with its run."""
    problems = []
    names = set()
    for entry in report["benchmarks"]:
        name = entry["run_name"]
        names.add(name)
        if entry.get("error_occurred") or entry.get("skipped"):
            problems.append(f"{name}: skipped: {entry.get('error_message', '(no reason given)')}")
    pairs = set()
    for name in names:
        base, _, side = name.rpartition("/")
        if side not in ("library", "floor"):
            continue
        other = base + ("/floor" if side == "library" else "/library")
        if other not in names:
            problems.append(f"{name}: no {other.rpartition('/')[2]} beside it")
        pairs.add(base)
    if not pairs:
        problems.append("no library/floor pair")
    return sorted(pairs), problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/bench", help="the bench preset's build folder")
    args = parser.parse_args()

    bin_dir = os.path.join(args.build, "bin")
    programs = sorted(p for p in os.listdir(bin_dir)
                      if p.startswith("tandem_") and p.endswith("_bench"))
    if not programs:
        sys.exit(f"no benchmark programs in {bin_dir}: build the bench preset first")

    failed = False
    for program in programs:
        report, problems = run_program(os.path.join(bin_dir, program))
        pairs = []
        if report is not None:
            pairs, problems = problems_of(report)
        verdict = "FAILED" if problems else "ok"
        print(f"{program}: {len(pairs)} pairs, {verdict}")
        for problem in problems:
            print(f"  {problem}")
        failed = failed or bool(problems)
    # Programs of their own, each a short run that checks its conversions.
    for program, arguments in (("tandem_text_threads", ["--seconds", "0.01", "--rounds", "1",
                                                        "--threads", "1,2"]),
                               ("tandem_text_first", ["en_US.ISO-8859-15", "ja_JP.EUC-JP"])):
        path = os.path.join(bin_dir, program)
        if not os.path.exists(path):
            print(f"{program}: FAILED\n  not built")
            failed = True
            continue
        result = subprocess.run([path] + arguments, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, text=True)
        verdict = "ok" if result.returncode == 0 else "FAILED"
        print(f"{program}: {verdict}")
        if result.returncode != 0:
            print(f"  exited with status {result.returncode}: {result.stderr.strip()}")
            failed = True
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
