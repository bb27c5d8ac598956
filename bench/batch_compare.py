#!/usr/bin/python3
"""One drop of many files, in one process and side by side, beside the ways
people batch the same work.

    batch_compare.py BUILD_BIN_FOLDER [--runs N] [--markdown FILE]

The batch is 34 copies of the whole-job corpus (job_compare.py makes it in
bench/corpus/ on first use), a realistic mix: 12, 24 and 50 MP baseline
JPEGs, 12 and 24 MP progressive ones, 8-bit RGB and RGBA and 16-bit PNGs,
16-bit TIFFs, WebPs, and small PNGs and JPEGs to enlarge. Every file is its
own copy, so no two jobs conflict. Each way below resizes all of them to
1248 pixels wide and writes the results:

  ours            ornavel_job FILES: one drop through the batch scheduler, as
                  the window's batch run sends it, in one process
  one by one      ornavel_job --one-at-a-time FILES: the same jobs one after
                  the other, each a drop of its own
  xargs ours      xargs -P CORES, one ornavel_job process per file
  Pillow          pillow_batch.py: one process, one file after another
  libvips         one vips process per file, one after the other
  xargs libvips   xargs -P CORES of those

The ways take turns, round by round (a warm-up round first, the order
rotating), so that load from elsewhere falls on all of them alike. Printed:
the median wall time and the median peak memory (the resident memory of all
the processes of a way together, sampled every 20 ms), the ratios, and which
targets are met. CORES is the number of cores this process may run on: run it
under `taskset -c 0,1` for two.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

import job_compare

HERE = os.path.dirname(os.path.abspath(__file__))
BATCH = os.path.join(job_compare.CORPUS, "batch")
OUT = os.path.join(job_compare.CORPUS, "batch-out")
WIDTH = job_compare.WIDTH
PAGE = os.sysconf("SC_PAGE_SIZE")

# corpus file, source size, copies
MIX = [
    ("photo-12mp.jpg", (4000, 3000), 6),
    ("photo-24mp.jpg", (6000, 4000), 5),
    ("photo-50mp.jpg", (8660, 5773), 3),
    ("photo-12mp-progressive.jpg", (4000, 3000), 3),
    ("photo-24mp-progressive.jpg", (6000, 4000), 2),
    ("photo-12mp-rgb.png", (4000, 3000), 3),
    ("photo-12mp-rgba.png", (4000, 3000), 2),
    ("photo-12mp-rgb16.png", (4000, 3000), 2),
    ("photo-12mp-rgb16.tif", (4000, 3000), 2),
    ("photo-12mp.webp", (4000, 3000), 2),
    ("small-800x600.png", (800, 600), 2),
    ("small-640x480.jpg", (640, 480), 2),
]


def make_batch():
    """[(path, size)] of the batch, copied from the corpus once."""
    os.makedirs(BATCH, exist_ok=True)
    files = []
    for name, size, copies in MIX:
        stem, ext = os.path.splitext(name)
        for i in range(copies):
            path = os.path.join(BATCH, f"{stem}-{i}{ext}")
            if not os.path.exists(path):
                shutil.copyfile(os.path.join(job_compare.CORPUS, name), path)
            files.append((path, size))
    return files


def vips_command(path, size, out):
    shrink = size[0] / WIDTH
    if shrink >= 1:
        return ["vips", "reduce", path, out, f"{shrink:.10g}", f"{shrink:.10g}", "--kernel", "lanczos3"]
    return ["vips", "resize", path, out, f"{1 / shrink:.10g}", "--kernel", "lanczos3"]


def ways(bin_folder, files, cores, scratch):
    ours = os.path.join(bin_folder, "ornavel_job")
    paths = [p for p, _ in files]
    # One command line per file for the shell loop and for xargs; the paths
    # have no spaces or quotes.
    vips_lines = [" ".join(vips_command(p, s, os.path.join(OUT, "vips", os.path.basename(p)))) for p, s in files]
    vips_script = os.path.join(scratch, "vips.sh")
    with open(vips_script, "w") as f:
        f.write("set -e\n" + "\n".join(vips_lines) + "\n")
    vips_list = os.path.join(scratch, "vips.txt")
    with open(vips_list, "w") as f:
        f.write("\n".join(vips_lines) + "\n")
    ours_list = os.path.join(scratch, "ours.txt")
    with open(ours_list, "w") as f:
        f.write("\n".join(paths) + "\n")
    xargs = ["xargs", "-P", str(cores), "-d", "\n"]
    return {
        "ours": [ours, *paths],
        "one by one": [ours, "--one-at-a-time", *paths],
        "xargs ours": [*xargs, "-n", "1", "-a", ours_list, ours],
        "Pillow": [job_compare.PYTHON, os.path.join(HERE, "pillow_batch.py"), os.path.join(OUT, "pillow"), *paths],
        "libvips": ["sh", vips_script],
        "xargs libvips": [*xargs, "-a", vips_list, "-I", "{}", "sh", "-c", "{}"],
    }


def clean_outputs():
    for name in os.listdir(BATCH):
        if "_resized" in name:
            os.remove(os.path.join(BATCH, name))
    for tool in ("vips", "pillow"):
        shutil.rmtree(os.path.join(OUT, tool), ignore_errors=True)
        os.makedirs(os.path.join(OUT, tool))


def session_rss(session):
    """Resident bytes of every process in the session."""
    total = 0
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        # After the name: state, ppid, pgrp, session, ..., rss is field 24.
        if int(fields[3]) == session:
            total += int(fields[21]) * PAGE
    return total


def run_once(argv):
    """Wall seconds and peak resident bytes of all the processes of one way."""
    start = time.perf_counter()
    child = subprocess.Popen(argv, stdout=subprocess.DEVNULL, start_new_session=True)
    peak = 0
    while child.poll() is None:
        peak = max(peak, session_rss(child.pid))
        time.sleep(0.02)
    wall = time.perf_counter() - start
    if child.returncode != 0:
        raise RuntimeError(f"failed: {' '.join(argv[:3])} ...")
    return wall, peak


def measure(cmds, runs):
    tools = list(cmds)
    times = {t: [] for t in tools}
    peaks = {t: [] for t in tools}
    for round_ in range(runs + 1):
        shift = round_ % len(tools)
        for tool in tools[shift:] + tools[:shift]:
            clean_outputs()
            wall, peak = run_once(cmds[tool])
            if round_ > 0:  # the first round warms the page cache
                times[tool].append(wall)
                peaks[tool].append(peak)
            print(f"  {tool}: {wall:.2f} s", file=sys.stderr, flush=True)
    clean_outputs()
    return {t: (statistics.median(times[t]), statistics.median(peaks[t]) / 2**20) for t in tools}


def report(results, cores, files, runs, markdown):
    lines = []
    out = lines.append
    pixels = sum(w * h for _, (w, h) in files) / 1e6
    out(f"{cores} cores; {len(files)} files ({pixels:.0f} MP in all); medians of {runs} runs; width {WIDTH}")
    out("")
    out("| way            | wall, s | peak memory, MB | ours faster by |")
    out("|----------------|---------|-----------------|----------------|")
    ours = results["ours"][0]
    for tool, (wall, peak) in results.items():
        out(f"| {tool:14} | {wall:7.2f} | {peak:15.0f} | {wall / ours:13.2f}x |")
    out("")

    checks = []
    def check(text, value, limit, at_least=True):
        ok = value >= limit if at_least else value <= limit
        checks.append((ok, f"{text}: {value:.2f} ({'at least' if at_least else 'at most'} {limit:g})"))

    r = {t: v[0] for t, v in results.items()}
    if cores >= 4:
        check("Pillow / ours", r["Pillow"] / ours, 8)
        check("libvips / ours", r["libvips"] / ours, 5)
        check("one by one / ours", r["one by one"] / ours, 3)
    else:
        check("one by one / ours", r["one by one"] / ours, 1.0)
    check("ours / xargs ours", ours / r["xargs ours"], 1.2, at_least=False)
    check("xargs libvips / ours", r["xargs libvips"] / ours, 1.0)
    peak = results["ours"][1]
    check("ours peak memory / Pillow's", peak / results["Pillow"][1], 2, at_least=False)
    budget = min(1 << 30, os.sysconf("SC_PHYS_PAGES") * PAGE // 4) / 2**20
    check("ours peak memory, MB, against the job memory budget", peak, budget, at_least=False)
    missed = [t for ok, t in checks if not ok]
    out("Targets: " + ("all met" if not missed else f"{len(missed)} missed"))
    for ok, text in checks:
        out(f"  {'met   ' if ok else 'MISSED'} {text}")
    print("\n".join(lines))
    if markdown:
        with open(markdown, "w") as f:
            f.write("\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("bin_folder")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--markdown", default="", help="also write the table to this file")
    args = parser.parse_args()

    job_compare.make_corpus(args.bin_folder)
    files = make_batch()
    cores = len(os.sched_getaffinity(0))
    scratch = os.path.join(OUT, "lists")
    os.makedirs(scratch, exist_ok=True)
    results = measure(ways(args.bin_folder, files, cores, scratch), args.runs)
    print()
    report(results, cores, files, args.runs, args.markdown)


if __name__ == "__main__":
    main()
