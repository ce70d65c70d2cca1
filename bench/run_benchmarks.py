#!/usr/bin/env python3
"""Runs the benchmark programs of a build and prints each operation's cost beside its floor.

Every program reports pairs of benchmarks named ".../library" and ".../floor", and beside some of
them peers, what a caller would use instead: ".../peer-NAME" (conforming: it accepts and
refuses what the library does) and ".../reference-NAME" (a speed reference only). Two ratios are
taken for each pair, and the same two of the library to its best conforming peer:
 - time: the benchmarks run with repetitions, in random interleaved order, and the ratio is
   that of the medians of their real times;
 - instructions: each benchmark runs once more, alone, under valgrind's callgrind, which
   collects only the instructions of a fixed number of runs of the operation itself (see
   bench/support/BenchSupport.h); the ratio is that of the instructions per run. This count is
   the same from run to run, and the goals are judged by it.
Heap figures (allocations per run, blocks of 4096 bytes or more, peak heap) come from the
programs' counters; the configuration program also reports the peak memory of reading its
largest file in a fresh process.

    python3 bench/run_benchmarks.py [--build build/bench] [--repetitions 9] [--jobs 4]
                                    [--no-times | --no-instructions] [--json out.json]
                                    [--markdown]
    python3 bench/run_benchmarks.py --combine run1.json run2.json run3.json counts.json

Time ratios move from run to run on a shared machine, so a time figure is best given as the range
over several runs: --combine reads the --json files of separate runs (timed runs and one of the
instructions, in any mix) and prints the summary table of docs/benchmarks.md with each time
ratio as the range "lowest-highest" over the runs that timed it.
"""

import argparse
import concurrent.futures
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

# Goal of the instruction ratio, by the pair's name; the first match counts. A goal is of the
# ratio library / floor unless it names a peer. In UTF-8, ISO-8859-1 and the single-byte code
# pages (ISO-8859-15, CP1252, KOI8-R) the floor is a plain codec written without the library's,
# and the library may take at most 10 % more at 16 bytes, where its fixed steps weigh most, and
# no more from 1 KB; in EUC-JP, which both convert through iconv, the floor is iconv with a
# descriptor opened beforehand; a load of a small file pays the file's opening and reading;
# everything else has 10 %.
TABLE_AND_CODEC_PAGES = r"(utf8|iso-8859-1|iso-8859-15|cp1252|koi8-r)"
GOALS = [
    (re.compile(r"^text\.[^/]+/" + TABLE_AND_CODEC_PAGES + r"/16B$"), 1.10, None),
    (re.compile(r"^text\.[^/]+/" + TABLE_AND_CODEC_PAGES + r"/"), 1.00, None),
    (re.compile(r"^text\."), 1.02, None),
    (re.compile(r"^config\.load/1KB$"), 1.20, None),
    (re.compile(r""), 1.10, None),
]


def goal_for(name):
    """The pair's goal and what it is judged against (None: the floor)."""
    for pattern, goal, against in GOALS:
        if pattern.search(name):
            return goal, against
    return None, None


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


def list_benchmarks(path, name_filter):
    command = [path, "--benchmark_list_tests=true"]
    if name_filter:
        command.append(f"--benchmark_filter={name_filter}")
    result = subprocess.run(command, check=True, stdout=subprocess.PIPE, text=True)
    return [line.strip() for line in result.stdout.splitlines() if line.strip()]


def regex_literal(text):
    """`text` escaped for the programs' regular expressions (POSIX extended: no "\\-")."""
    return re.sub(r"([.^$*+?()\[\]{}|\\])", r"\\\1", text)


def count_instructions(path, name, out_dir):
    """(instructions per run, error) of one benchmark, run alone under callgrind."""
    out_file = os.path.join(out_dir, re.sub(r"[^A-Za-z0-9_.-]", "_", name) + ".callgrind")
    command = [
        "valgrind", "--tool=callgrind", "--collect-atstart=no", f"--callgrind-out-file={out_file}",
        path, f"--benchmark_filter=^{regex_literal(name)}(/|$)", "--benchmark_format=json",
    ]
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        return None, f"valgrind exited with {result.returncode}"
    entries = json.loads(result.stdout)["benchmarks"] if result.stdout.strip() else []
    if not entries:
        return None, "not run"
    entry = entries[0]
    if entry.get("error_occurred"):
        return None, entry.get("error_message", "error")
    runs = entry.get("counted_runs")
    if not runs:
        return None, "no counted runs (built without valgrind/callgrind.h?)"
    totals = None
    with open(out_file) as data:
        for line in data:
            if line.startswith("totals:") or (totals is None and line.startswith("summary:")):
                totals = int(line.split()[1])
    if totals is None:
        return None, "no totals in the callgrind output"
    return totals / runs, None


def instruction_figures(bin_dir, programs, name_filter, jobs):
    """{benchmark name: {"instructions": per run} or {"error": ...}} for every benchmark."""
    work = [(program, name) for program in programs
            for name in list_benchmarks(os.path.join(bin_dir, program), name_filter)]
    print(f"$ valgrind --tool=callgrind ... ({len(work)} benchmarks, {jobs} at a time)",
          file=sys.stderr, flush=True)
    figures = {}
    with tempfile.TemporaryDirectory(prefix="tandem-callgrind-") as out_dir, \
            concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = {pool.submit(count_instructions, os.path.join(bin_dir, program), name, out_dir):
                   name for program, name in work}
        for future in concurrent.futures.as_completed(futures):
            instructions, error = future.result()
            name = futures[future]
            figures[name] = {"error": error} if error else {"instructions": instructions}
    return [name for _, name in work], figures


def format_time(ns):
    for unit, factor in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= factor:
            return f"{ns / factor:.3g} {unit}"
    return f"{ns:.3g} ns"


def pair_rows(order, times, counts):
    """One row per pair, in the programs' order, with whichever figures were taken."""
    rows = []
    for name in order:
        if not name.endswith("/library"):
            continue
        base = name[: -len("/library")]
        if base + "/floor" not in order:
            continue
        goal, against = goal_for(base)
        row = {"name": base, "goal": goal, "goal_against": against}
        library, floor = times.get(name), times.get(base + "/floor")
        if library is not None and floor is not None:
            if "error" in library or "error" in floor:
                row["time_error"] = library.get("error") or floor.get("error")
            else:
                row.update({
                    "library_ns": library["time"],
                    "floor_ns": floor["time"],
                    "time_ratio": library["time"] / floor["time"],
                    "library_allocs": library.get("allocs"),
                    "floor_allocs": floor.get("allocs"),
                    "library_allocs_4k": library.get("allocs_4k"),
                    "floor_allocs_4k": floor.get("allocs_4k"),
                })
        library, floor = counts.get(name), counts.get(base + "/floor")
        if library is not None and floor is not None:
            if "error" in library or "error" in floor:
                row["instructions_error"] = library.get("error") or floor.get("error")
            else:
                row.update({
                    "library_instructions": library["instructions"],
                    "floor_instructions": floor["instructions"],
                    "instruction_ratio": library["instructions"] / floor["instructions"],
                })
        add_peers(row, base, order, times, counts)
        rows.append(row)
    return rows


def add_peers(row, base, order, times, counts):
    """The pair's peers and references, and the library's ratios to its best conforming peer
    (the one of fewest instructions, or of the shortest time when none was counted)."""
    peers = []
    for name in order:
        head, _, side = name.rpartition("/")
        if head != base or not (side.startswith("peer-") or side.startswith("reference-")):
            continue
        peer = {"name": side}
        if times.get(name) and "time" in times[name]:
            peer["ns"] = times[name]["time"]
        if counts.get(name) and "instructions" in counts[name]:
            peer["instructions"] = counts[name]["instructions"]
        peers.append(peer)
    if not peers:
        return
    row["peers"] = peers
    conforming = [p for p in peers if p["name"].startswith("peer-")]
    key = "instructions" if all("instructions" in p for p in conforming) else "ns"
    measured = [p for p in conforming if key in p]
    if not measured:
        return
    best = min(measured, key=lambda p: p[key])
    row["best_peer"] = best["name"][len("peer-"):]
    if "library_instructions" in row and "instructions" in best:
        row["peer_instruction_ratio"] = row["library_instructions"] / best["instructions"]
    if "library_ns" in row and "ns" in best:
        row["peer_time_ratio"] = row["library_ns"] / best["ns"]


def judged_ratio(row):
    """The instruction ratio the pair's goal is judged by: to the floor, or to the named peer."""
    against = row.get("goal_against")
    if against is None:
        return row.get("instruction_ratio")
    peer = next((p for p in row.get("peers", []) if p["name"] == against), None)
    if peer is None or "instructions" not in peer or "library_instructions" not in row:
        return None
    return row["library_instructions"] / peer["instructions"]


def met(row):
    """True or False when the pair's goal could be judged, None otherwise."""
    ratio, goal = judged_ratio(row), row["goal"]
    if ratio is None or goal is None:
        return None
    return ratio <= goal + 0.005


def verdict(row):
    result = met(row)
    return "" if result is None else " (met)" if result else " (missed)"


def goal_text(row):
    if row["goal"] is None:
        return ""
    if row.get("goal_against") is None:
        return f"<= {row['goal']:.2f}"
    ratio = judged_ratio(row)
    judged = "" if ratio is None else f": {ratio:.3f}{verdict(row)}"
    return f"<= {row['goal']:.2f} of {row['goal_against']}{judged}"


def format_count(count):
    return f"{count:,.0f}"


def print_table(rows, extras):
    print("| Benchmark | Library time | Floor time | Time ratio (median) | Library instructions "
          "| Floor instructions | Instruction ratio | Goal | Heap blocks per run, library / floor "
          "| Of them 4 KB or more |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for row in rows:
        def pair(key):
            library, floor = row.get("library_" + key), row.get("floor_" + key)
            return "" if library is None or floor is None else f"{library:.4g} / {floor:.4g}"
        if "time_ratio" in row:
            times = (f"{format_time(row['library_ns'])} | {format_time(row['floor_ns'])} | "
                     f"{row['time_ratio']:.2f}")
        else:
            times = f"- | - | {row.get('time_error', 'not run')}"
        if "instruction_ratio" in row:
            on_floor = verdict(row) if row.get("goal_against") is None else ""
            counts = (f"{format_count(row['library_instructions'])} | "
                      f"{format_count(row['floor_instructions'])} | "
                      f"{row['instruction_ratio']:.3f}{on_floor}")
        else:
            counts = f"- | - | {row.get('instructions_error', 'not run')}"
        print(f"| {row['name']} | {times} | {counts} | {goal_text(row)} | {pair('allocs')} | "
              f"{pair('allocs_4k')} |")
    peer_rows = [row for row in rows if "peers" in row]
    if peer_rows:
        print()
        print("| Benchmark | Peer | Peer time | Library / peer, time | Peer instructions "
              "| Library / peer, instructions |")
        print("|---|---|---|---|---|---|")
        for row in peer_rows:
            for peer in row["peers"]:
                time = format_time(peer["ns"]) if "ns" in peer else "-"
                time_ratio = (f"{row['library_ns'] / peer['ns']:.2f}"
                              if "ns" in peer and "library_ns" in row else "-")
                count = format_count(peer["instructions"]) if "instructions" in peer else "-"
                count_ratio = (f"{row['library_instructions'] / peer['instructions']:.3f}"
                               if "instructions" in peer and "library_instructions" in row
                               else "-")
                print(f"| {row['name']} | {peer['name']} | {time} | {time_ratio} | {count} "
                      f"| {count_ratio} |")
    for line in extras:
        print(line)


def print_markdown(rows):
    """The summary table of docs/benchmarks.md: both ratios of every pair to its floor and to its
    best conforming peer, and the goal."""
    print("| Pair | Time ratio (median) | Instruction ratio | Goal (instructions) "
          "| Best conforming peer | Time ratio to it | Instruction ratio to it |")
    print("|---|---|---|---|---|---|---|")
    for row in rows:
        time = f"{row['time_ratio']:.2f}" if "time_ratio" in row else "-"
        if "instruction_ratio" in row:
            count = f"{row['instruction_ratio']:.3f}"
            if row.get("goal_against") is None and met(row) is False:
                count = f"**{count}** (missed)"
        else:
            count = "-"
        goal = goal_text(row)
        peer = row.get("best_peer", "-")
        peer_time = f"{row['peer_time_ratio']:.2f}" if "peer_time_ratio" in row else "-"
        peer_count = (f"{row['peer_instruction_ratio']:.3f}" if "peer_instruction_ratio" in row
                      else "-")
        print(f"| `{row['name']}` | {time} | {count} | {goal} | {peer} | {peer_time} "
              f"| {peer_count} |")


def combine_rows(row_sets):
    """One row per pair from the rows of several runs: the instruction figures of the first run
    that counted them, and every time figure as the list of the runs that timed it."""
    combined = {}
    order = []
    for rows in row_sets:
        for row in rows:
            name = row["name"]
            if name not in combined:
                goal, against = goal_for(name)
                combined[name] = {"name": name, "goal": goal, "goal_against": against,
                                  "runs": []}
                order.append(name)
            target = combined[name]
            if "instruction_ratio" in row and "instruction_ratio" not in target:
                for key in ("library_instructions", "floor_instructions", "instruction_ratio"):
                    target[key] = row[key]
            if "time_ratio" in row:
                target["runs"].append(row)
            for peer in row.get("peers", []):
                peers = target.setdefault("peers", [])
                known = next((p for p in peers if p["name"] == peer["name"]), None)
                if known is None:
                    known = {"name": peer["name"], "time_ratios": []}
                    peers.append(known)
                if "instructions" in peer and "instructions" not in known:
                    known["instructions"] = peer["instructions"]
                if "ns" in peer and "library_ns" in row:
                    known["time_ratios"].append(row["library_ns"] / peer["ns"])
    result = []
    for name in order:
        row = combined[name]
        row["time_ratios"] = [r["time_ratio"] for r in row["runs"]]
        row["library_ns_all"] = [r["library_ns"] for r in row["runs"]]
        row["floor_ns_all"] = [r["floor_ns"] for r in row["runs"]]
        del row["runs"]
        conforming = [p for p in row.get("peers", []) if p["name"].startswith("peer-")
                      and "instructions" in p]
        if conforming and "library_instructions" in row:
            best = min(conforming, key=lambda p: p["instructions"])
            row["best_peer"] = best["name"][len("peer-"):]
            row["peer_instruction_ratio"] = row["library_instructions"] / best["instructions"]
            row["peer_time_ratios"] = best["time_ratios"]
        result.append(row)
    return result


def format_range(values, digits=2):
    if not values:
        return "-"
    low, high = min(values), max(values)
    if f"{low:.{digits}f}" == f"{high:.{digits}f}":
        return f"{low:.{digits}f}"
    return f"{low:.{digits}f}-{high:.{digits}f}"


def print_combined(rows):
    """The summary table of combined runs: time ratios as ranges over the runs."""
    runs = max((len(row["time_ratios"]) for row in rows), default=0)
    print(f"Time ratios: lowest-highest of the medians of {runs} runs.")
    print()
    print("| Pair | Time ratio (range) | Instruction ratio | Goal (instructions) "
          "| Best conforming peer | Time ratio to it (range) | Instruction ratio to it |")
    print("|---|---|---|---|---|---|---|")
    for row in rows:
        if "instruction_ratio" in row:
            count = f"{row['instruction_ratio']:.3f}"
            if row.get("goal_against") is None and met(row) is False:
                count = f"**{count}** (missed)"
        else:
            count = "-"
        peer_count = (f"{row['peer_instruction_ratio']:.3f}" if "peer_instruction_ratio" in row
                      else "-")
        print(f"| `{row['name']}` | {format_range(row['time_ratios'])} | {count} | "
              f"{goal_text(row)} | {row.get('best_peer', '-')} | "
              f"{format_range(row.get('peer_time_ratios', []))} | {peer_count} |")
    print()
    print("| Pair | Peer or reference | Library / it, time (range) | Its instructions "
          "| Library / it, instructions |")
    print("|---|---|---|---|---|")
    for row in rows:
        for peer in row.get("peers", []):
            count = format_count(peer["instructions"]) if "instructions" in peer else "-"
            ratio = (f"{row['library_instructions'] / peer['instructions']:.3f}"
                     if "instructions" in peer and "library_instructions" in row else "-")
            print(f"| `{row['name']}` | {peer['name']} | {format_range(peer['time_ratios'])} "
                  f"| {count} | {ratio} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default="build/bench", help="the bench preset's build folder")
    parser.add_argument("--repetitions", type=int, default=9)
    parser.add_argument("--min-time", default="0.1", help="seconds per repetition of a benchmark")
    parser.add_argument("--filter", default="", help="regular expression of benchmarks to run")
    parser.add_argument("--programs", nargs="*", default=[],
                        help="run only programs whose names contain one of these words")
    parser.add_argument("--no-times", action="store_true", help="count instructions only")
    parser.add_argument("--no-instructions", action="store_true", help="time only")
    parser.add_argument("--jobs", type=int, default=4,
                        help="benchmarks counted under callgrind at a time")
    parser.add_argument("--json", help="also write the rows as JSON to this file")
    parser.add_argument("--markdown", action="store_true",
                        help="also print the summary table of both ratios (docs/benchmarks.md)")
    parser.add_argument("--combine", nargs="+", metavar="JSON",
                        help="print the table of the --json files of earlier runs, time ratios "
                             "as ranges, and run nothing")
    args = parser.parse_args()

    if args.combine:
        row_sets = []
        for path in args.combine:
            with open(path) as data:
                row_sets.append(json.load(data)["rows"])
        print_combined(combine_rows(row_sets))
        return

    bin_dir = os.path.join(args.build, "bin")
    programs = sorted(p for p in os.listdir(bin_dir) if p.startswith("tandem_") and p.endswith("_bench"))
    if args.programs:
        programs = [p for p in programs if any(word in p for word in args.programs)]
    if not programs:
        sys.exit(f"no benchmark programs in {bin_dir}: build the bench preset first")
    if not args.no_instructions and shutil.which("valgrind") is None:
        sys.exit("valgrind is not installed: install it, or pass --no-instructions")

    times, extras = {}, []
    if not args.no_times:
        for program in programs:
            extra = [f"--benchmark_filter={args.filter}"] if args.filter else []
            report = run_program(os.path.join(bin_dir, program), args.repetitions, args.min_time,
                                 extra)
            times.update(medians(report))
            for key, value in sorted(report.get("context", {}).items()):
                if key.startswith("tandem_"):
                    extras.append(f"- {key[len('tandem_'):].replace('_', ' ')}: {value}")

    order, counts = [], {}
    if not args.no_instructions:
        order, counts = instruction_figures(bin_dir, programs, args.filter, args.jobs)
    else:
        for program in programs:
            order += list_benchmarks(os.path.join(bin_dir, program), args.filter)

    rows = pair_rows(order, times, counts)
    print_table(rows, extras)
    if args.markdown:
        print()
        print_markdown(rows)
    if args.json:
        with open(args.json, "w") as out:
            json.dump({"rows": rows, "notes": extras}, out, indent=2)


if __name__ == "__main__":
    main()
