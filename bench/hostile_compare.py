#!/usr/bin/python3
"""Hostile inputs: time and peak memory per class, beside Pillow and libvips.

    hostile_compare.py BUILD_BIN_FOLDER [--before ORNAVEL_JOB] [--runs N]
                       [--classes NAME,...] [--markdown FILE]

BUILD_BIN_FOLDER holds make_bombs and ornavel_job. make_bombs writes every
class of tests/resize/bombs.h at its full size into a scratch folder; then
each file goes, as one whole process, through

  ours     ornavel_job --width W FILE (the resize job's image work)
  before   the same driver built from an earlier commit (--before, or the
           ORNAVEL_BEFORE_JOB variable), for the before/after table
  Pillow   pillow_job.py: open, resize with LANCZOS, save
  libvips  vips resize IN OUT SCALE --kernel lanczos3, SCALE from vipsheader

Each process runs under a wall-time limit (HOSTILE_TIMEOUT, 120 s) and an
address-space limit (HOSTILE_MAX_GB, 8 GB), so that a bomb that takes the
machine ends as "killed" or "out of memory" instead. Printed per class and
tool: the median wall time of N runs (1 by default), the peak resident
memory (from wait4, through GNU time), and the outcome: ok, err (the tool
refused the file), killed (over the time limit) or crash.
"""

import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"  # Debian's, the one python3-pil belongs to
TIME = "/usr/bin/time"  # GNU time, for the peak memory
TIMEOUT = float(os.environ.get("HOSTILE_TIMEOUT", "120"))
MAX_BYTES = int(float(os.environ.get("HOSTILE_MAX_GB", "8")) * (1 << 30))


def limit_address_space():
    resource.setrlimit(resource.RLIMIT_AS, (MAX_BYTES, MAX_BYTES))


def run_once(argv, scratch):
    """(seconds, peak MiB, outcome, first line of standard error)."""
    report = os.path.join(scratch, "time")
    timed = [TIME, "-f", "%e %M", "-o", report, *argv]
    try:
        done = subprocess.run(timed, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=TIMEOUT,
                              preexec_fn=limit_address_space)
    except subprocess.TimeoutExpired:
        return TIMEOUT, None, "killed", f"over {TIMEOUT:.0f} s"
    words = done.stderr.decode(errors="replace").strip().splitlines()
    words = [w for w in words if not w.startswith("Command ")]
    seconds, kib = 0.0, 0
    with open(report) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2 and parts[0].replace(".", "").isdigit():
                seconds, kib = float(parts[0]), int(parts[1])
    code = done.returncode
    outcome = "ok" if code == 0 else "err" if code == 1 else "crash"
    text = " ".join(words)
    if code != 0 and ("MemoryError" in text or "bad_alloc" in text or "out of memory" in text.lower()):
        outcome = "out of memory"
    return seconds, kib / 1024, outcome, words[-1] if words else ""


def source_width(path):
    """The width libvips reads from the header: a number, "refused", or
    "killed" when reading the header alone passes the time limit."""
    try:
        got = subprocess.run(["vipsheader", "-f", "width", path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             timeout=TIMEOUT, preexec_fn=limit_address_space)
    except subprocess.TimeoutExpired:
        return "killed"
    try:
        return int(got.stdout.strip())
    except ValueError:
        return "refused"


def commands(bin_folder, before, path, width, out_folder):
    name = os.path.basename(path)
    cmds = {"ours": [os.path.join(bin_folder, "ornavel_job"), "--width", str(width), path]}
    if before:
        cmds["before"] = [before, "--width", str(width), path]
    cmds["Pillow"] = [PYTHON, os.path.join(HERE, "pillow_job.py"), path, os.path.join(out_folder, "pillow-" + name),
                      str(width)]
    src_w = source_width(path) if shutil.which("vipsheader") else "refused"
    if isinstance(src_w, int):
        cmds["libvips"] = ["vips", "resize", path, os.path.join(out_folder, "vips-" + name), f"{width / src_w:.10g}",
                           "--kernel", "lanczos3"]
    else:
        cmds["libvips"] = src_w  # what became of reading the header
    return cmds


def cell(results):
    if isinstance(results, str):
        return f"header {results}" if results == "refused" else f"header: over {TIMEOUT:.0f} s, killed"
    seconds = statistics.median(r[0] for r in results)
    peak = [r[1] for r in results if r[1] is not None]
    outcome = results[-1][2]
    memory = f"{statistics.median(peak):.0f} MB" if peak else "?"
    return f"{seconds:.2f} s, {memory}, {outcome}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_folder")
    parser.add_argument("--before", default=os.environ.get("ORNAVEL_BEFORE_JOB"))
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--classes", default="")
    parser.add_argument("--markdown")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="ornavel-hostile-")
    try:
        files = os.path.join(work, "files")
        outs = os.path.join(work, "out")
        os.makedirs(files)
        os.makedirs(outs)
        wanted = [c for c in args.classes.split(",") if c]
        print("Writing the hostile files...", flush=True)
        listing = subprocess.run([os.path.join(args.bin_folder, "make_bombs"), files, *wanted], check=True,
                                 stdout=subprocess.PIPE).stdout.decode().split("\n")
        rows = []
        tools = ["ours", "before", "Pillow", "libvips"] if args.before else ["ours", "Pillow", "libvips"]
        for line in listing:
            if not line.strip():
                continue
            name, width, want = line.split()
            path = os.path.join(files, name)
            size = os.path.getsize(path)
            results, words = {}, ""
            for tool, argv in commands(args.bin_folder, args.before, path, int(width), outs).items():
                if isinstance(argv, str):
                    results[tool] = argv
                    continue
                results[tool] = [run_once(argv, work) for _ in range(args.runs)]
                if tool == "ours":
                    words = results[tool][-1][3]
                for leftover in os.listdir(outs):
                    os.remove(os.path.join(outs, leftover))
                # Ours writes beside the source.
                for leftover in os.listdir(files):
                    if "_resized" in leftover:
                        os.remove(os.path.join(files, leftover))
            rows.append((name, size, width, want, results, words))
            print(f"  {name}: " + "; ".join(f"{t} {cell(results.get(t))}" for t in tools), flush=True)

        cores = os.cpu_count()
        table = [f"Hostile inputs, one process per file, {cores} cores; median of {args.runs} run(s). "
                 f"Time limit {TIMEOUT:.0f} s, address space {MAX_BYTES >> 30} GB.", "",
                 "| class | file | width | " + " | ".join(tools) + " |",
                 "|---|---|---|" + "---|" * len(tools)]
        for name, size, width, want, results, words in rows:
            shown = f"{size / (1 << 20):.1f} MB" if size >= 1 << 20 else f"{size / 1024:.1f} KB"
            table.append(f"| {name} | {shown} | {width} | " + " | ".join(cell(results.get(t)) for t in tools) + " |")
        table.append("")
        table.append("What ours said, for each class it refused:")
        table.append("")
        for name, _, _, _, results, words in rows:
            if results["ours"][-1][2] != "ok":
                said = words[len(name) + 2:] if words.startswith(name + ": ") else words
                table.append(f"- {name}: {said}")
        print()
        print("\n".join(table))
        if args.markdown:
            with open(args.markdown, "w") as f:
                f.write("\n".join(table) + "\n")
        # The file each row wanted: a refusal or a resized image from ours.
        wrong = [name for name, _, _, want, results, _ in rows if (results["ours"][-1][2] == "ok") != (want == "ok")]
        if wrong:
            print("\nours did not give the wanted outcome for: " + ", ".join(wrong))
            return 1
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
