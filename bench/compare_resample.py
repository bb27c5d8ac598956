#!/usr/bin/python3
"""Prints the resampler's timings beside Pillow's, with the ratios.

    compare_resample.py FOLDER

FOLDER holds ours-*.json, Google Benchmark's JSON output of resample_bench
(with repetitions, so medians are present), and pillow-*.json, the output of
pillow_resample.py; each pair is expected to have been timed one right after
the other. Both sides run on one thread: ours as the resize job runs it,
streamed in bands.
"""

import glob
import json
import re
import sys

TARGET = 5.0  # times faster than Pillow, both on one thread


def our_medians(paths):
    """{case: ms} from the benchmark's medians."""
    benchmarks = []
    for path in paths:
        with open(path) as f:
            benchmarks += json.load(f)["benchmarks"]
    medians = {}
    for b in benchmarks:
        if b.get("aggregate_name", "median") != "median":
            continue
        m = re.match(r"resample/(.+?)(?:/real_time)?$", b["run_name"] if "run_name" in b else b["name"])
        if not m:
            continue
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b.get("time_unit", "ns")]
        medians[m.group(1)] = b["real_time"] * scale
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
    print(f"Pillow {pillow['pillow']} and ours, both on one thread (medians, ms)")
    header = f"{'case':34} {'Pillow':>8} {'ours':>8} {'Pillow/ours':>12}"
    print(header)
    print("-" * len(header))
    short = []
    for case, theirs in pillow["median_ms"].items():
        one = ours.get(case)
        if one is None:
            continue
        ratio = theirs / one
        print(f"{case:34} {theirs:8.1f} {one:8.2f} {ratio:11.1f}x")
        if ratio < TARGET:
            short.append(f"{case}: {ratio:.1f}x Pillow, target {TARGET:g}x")
    print()
    if short:
        print("Below target:")
        for line in short:
            print("  " + line)
    else:
        print(f"All cases meet the target ({TARGET:g}x Pillow on one thread).")


if __name__ == "__main__":
    main()
