#!/usr/bin/python3
"""Prints the resampler's timings beside Pillow's, with the ratios.

    compare_resample.py FOLDER

FOLDER holds ours-*.json, Google Benchmark's JSON output of resample_bench
(with repetitions, so medians are present), and pillow-*.json, the output of
pillow_resample.py; each pair is expected to have been timed one right after
the other. machine-SOURCE.json, when there, holds the plain compute loop timed
just before SOURCE: how much faster all cores were than one at that moment.
"""

import glob
import json
import re
import sys

SINGLE_TARGET = 5.0  # single-threaded, times faster than Pillow
PARALLEL_TARGET = 3.0  # all cores, times faster than single-threaded (on 4+ cores)


def our_medians(paths):
    """{(kind, case, threads): ms} from the benchmark's medians."""
    benchmarks = []
    for path in paths:
        with open(path) as f:
            benchmarks += json.load(f)["benchmarks"]
    medians = {}
    for b in benchmarks:
        if b.get("aggregate_name", "median") != "median":
            continue
        m = re.match(r"(resample(?:_rows)?|machine)/(.+)/threads:(\d+)(?:/real_time)?$", b["run_name"] if "run_name" in b else b["name"])
        if not m:
            continue
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
        medians[(m.group(1), m.group(2), int(m.group(3)))] = b["real_time"] * scale
    return medians


def main():
    folder = sys.argv[1]
    ours = our_medians(sorted(glob.glob(f"{folder}/ours-*.json")))
    pillow = {"median_ms": {}}
    for path in sorted(glob.glob(f"{folder}/pillow-*.json")):
        with open(path) as f:
            part = json.load(f)
        pillow["pillow"] = part["pillow"]
        pillow["median_ms"].update(part["median_ms"])
    cores = max(t for (_, _, t) in ours)
    machine = {}
    for path in sorted(glob.glob(f"{folder}/machine-*.json")):
        times = our_medians([path])
        one, many = times.get(("machine", "compute", 1)), times.get(("machine", "compute", cores))
        if one and many:
            machine[path.rsplit("machine-", 1)[1][: -len(".json")]] = one / many
    print(f"Pillow {pillow['pillow']}, single-threaded; ours with 1 and {cores} threads (medians, ms)")
    header = (f"{'case':34} {'Pillow':>8} {'1 thread':>9} {f'{cores} threads':>11} {'Pillow/1':>9} {'1/all':>7}"
              f" {'machine':>8}")
    print(header)
    print("-" * len(header))
    short = []
    for case, theirs in pillow["median_ms"].items():
        one = ours.get(("resample", case, 1))
        many = ours.get(("resample", case, cores))
        if one is None or many is None:
            continue
        single, parallel = theirs / one, one / many
        ceiling = machine.get(case.split("/")[0])
        print(f"{case:34} {theirs:8.1f} {one:9.2f} {many:11.2f} {single:8.1f}x {parallel:6.1f}x"
              + (f" {ceiling:7.1f}x" if ceiling else ""))
        if single < SINGLE_TARGET:
            short.append(f"{case}: {single:.1f}x Pillow single-threaded, target {SINGLE_TARGET:g}x")
        if cores >= 4 and parallel < PARALLEL_TARGET:
            short.append(f"{case}: {parallel:.1f}x with {cores} threads, target {PARALLEL_TARGET:g}x")
    for (kind, case, threads), ms in sorted(ours.items()):
        if kind == "resample_rows":
            print(f"streaming {case} with {threads} thread(s): {ms:.2f} ms")
    if machine:
        print(f"machine: a plain compute loop on {cores} threads against one, timed just before each case;")
        print("  the all-core ratio of that moment can be no better than it.")
    print()
    if short:
        print("Below target:")
        for line in short:
            print("  " + line)
    else:
        print(f"All cases meet the targets ({SINGLE_TARGET:g}x Pillow single-threaded, {PARALLEL_TARGET:g}x more with all cores).")


if __name__ == "__main__":
    main()
