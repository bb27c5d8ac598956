#!/usr/bin/python3
"""The whole resize job, file by file, beside Pillow, libvips and ImageMagick.

    job_compare.py BUILD_BIN_FOLDER [--runs N] [--cases NAME,...] [--markdown FILE]

BUILD_BIN_FOLDER holds ornavel_job and make_corpus. Each case is one file of
the corpus (bench/corpus/, made on first use with make_corpus and cjpeg), and
each tool handles it as a whole process, start-up included:

  ours     ornavel_job FILE: open, resample, write with the suffix, width 1248
  Pillow   pillow_job.py: open, resize((w, h), Image.LANCZOS), save(exif=...)
  libvips  vips reduce IN OUT s s --kernel lanczos3 (vips resize to enlarge:
           reduce only shrinks)
  Magick   convert IN -filter Lanczos -resize 1248x OUT
  floor    a full decode and nothing else: djpeg to /dev/null for JPEG,
           pngtopnm for PNG, tifftopnm for TIFF, dwebp for WebP (when the webp
           package is there)

The tools run one after the other and in turn, round by round (a warm-up
round first, then N timed ones, the order rotating each round), so that load
from elsewhere on the machine falls on all of them alike. Printed per case:
the median wall time and the median peak resident memory (from wait4,
through GNU time), then the ratios ours / peer, ours' CPU time (user and
system) over its wall time, and which targets are met.
"""

import argparse
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")
WIDTH = 1248
PYTHON = "/usr/bin/python3"  # Debian's, the one python3-pil belongs to
CONVERT = "/usr/bin/convert"  # ImageMagick's own, not a wrapper on PATH
TIME = "/usr/bin/time"  # GNU time, for the peak memory
CORPUS_VERSION = "2"

# name, file, source size, floor decoder
CASES = [
    ("jpeg-12mp", "photo-12mp.jpg", (4000, 3000), "djpeg"),
    ("jpeg-24mp", "photo-24mp.jpg", (6000, 4000), "djpeg"),
    ("jpeg-50mp", "photo-50mp.jpg", (8660, 5773), "djpeg"),
    ("jpeg-12mp-progressive", "photo-12mp-progressive.jpg", (4000, 3000), "djpeg"),
    ("png-12mp-rgb", "photo-12mp-rgb.png", (4000, 3000), "pngtopnm"),
    ("png-12mp-rgba", "photo-12mp-rgba.png", (4000, 3000), "pngtopnm"),
    ("tiff-12mp-rgb16", "photo-12mp-rgb16.tif", (4000, 3000), "tifftopnm"),
    ("webp-12mp", "photo-12mp.webp", (4000, 3000), "dwebp"),
    ("png-800x600-enlarge", "small-800x600.png", (800, 600), "pngtopnm"),
]
PEERS = ["Pillow", "libvips", "Magick", "floor"]


# ---------------------------------------------------------------------------
# Corpus


def exif_block(width, height):
    """A small camera-like EXIF block (little-endian TIFF structure): make,
    model, orientation, resolution, and an EXIF IFD with the date taken and the
    pixel size."""
    def ifd(entries, offset, following):
        # entries: (tag, type, count, value bytes); values over 4 bytes go
        # after the IFD, at `offset` + its own size.
        size = 2 + 12 * len(entries) + 4
        data, extra = struct.pack("<H", len(entries)), b""
        for tag, kind, count, value in sorted(entries):
            if len(value) <= 4:
                data += struct.pack("<HHI", tag, kind, count) + value.ljust(4, b"\0")
            else:
                data += struct.pack("<HHII", tag, kind, count, offset + size + len(extra))
                extra += value + (b"\0" if len(value) % 2 else b"")
        return data + struct.pack("<I", following) + extra

    def ascii(text):
        raw = text.encode() + b"\0"
        return (2, len(raw), raw)

    rational = lambda n, d: (5, 1, struct.pack("<II", n, d))
    short = lambda v: (3, 1, struct.pack("<H", v))
    long_ = lambda v: (4, 1, struct.pack("<I", v))
    exif_entries = [
        (0x9003, *ascii("2024:06:01 12:00:00")),
        (0x829A, *rational(1, 250)),
        (0xA002, *long_(width)),
        (0xA003, *long_(height)),
    ]
    ifd0_entries = [
        (0x010F, *ascii("Benchmark Camera Co.")),
        (0x0110, *ascii("Model 12")),
        (0x0112, *short(1)),
        (0x011A, *rational(300, 1)),
        (0x011B, *rational(300, 1)),
        (0x0128, *short(2)),
        (0x8769, *long_(0)),  # filled in below
    ]
    first = ifd(ifd0_entries, 8, 0)
    exif_at = 8 + len(first)
    ifd0_entries[-1] = (0x8769, *long_(exif_at))
    first = ifd(ifd0_entries, 8, 0)
    return b"II*\0" + struct.pack("<I", 8) + first + ifd(exif_entries, exif_at, 0)


def with_exif(jpeg, block):
    """The JPEG with an APP1 EXIF segment right after its start marker."""
    payload = b"Exif\0\0" + block
    return jpeg[:2] + b"\xff\xe1" + struct.pack(">H", len(payload) + 2) + payload + jpeg[2:]


def make_corpus(bin_folder):
    stamp = os.path.join(CORPUS, ".complete")
    if os.path.exists(stamp) and open(stamp).read().strip() == CORPUS_VERSION:
        return
    os.makedirs(CORPUS, exist_ok=True)
    print("Making the benchmark corpus in", CORPUS, "(once)...", flush=True)
    subprocess.run([os.path.join(bin_folder, "make_corpus"), CORPUS], check=True)
    jpegs = [
        ("photo-12mp.ppm", "photo-12mp.jpg", [], True),
        ("photo-12mp.ppm", "photo-12mp-progressive.jpg", ["-progressive"], True),
        ("photo-24mp.ppm", "photo-24mp.jpg", [], True),
        ("photo-50mp.ppm", "photo-50mp.jpg", [], True),
        ("photo-24mp.ppm", "photo-24mp-progressive.jpg", ["-progressive"], True),
        ("small-640x480.ppm", "small-640x480.jpg", [], True),
    ]
    for source, target, options, exif in jpegs:
        ppm = os.path.join(CORPUS, source)
        data = subprocess.run(["cjpeg", "-quality", "90", *options, ppm], check=True, stdout=subprocess.PIPE).stdout
        if exif:
            with open(ppm, "rb") as f:
                size = f.read(64).split()[1:3]
            data = with_exif(data, exif_block(int(size[0]), int(size[1])))
        with open(os.path.join(CORPUS, target), "wb") as f:
            f.write(data)
    for source, *_ in jpegs:
        if os.path.exists(os.path.join(CORPUS, source)):
            os.remove(os.path.join(CORPUS, source))
    with open(stamp, "w") as f:
        f.write(CORPUS_VERSION + "\n")


# ---------------------------------------------------------------------------
# Commands


def out_path(tool, file):
    return os.path.join(CORPUS, "peers", f"{tool}-{file}")


def commands(bin_folder, file, size, floor):
    src = os.path.join(CORPUS, file)
    width, height = size
    shrink = width / WIDTH
    if shrink >= 1:
        vips = ["vips", "reduce", src, out_path("vips", file), f"{shrink:.10g}", f"{shrink:.10g}", "--kernel", "lanczos3"]
    else:
        vips = ["vips", "resize", src, out_path("vips", file), f"{1 / shrink:.10g}", "--kernel", "lanczos3"]
    floors = {
        "djpeg": ["djpeg", "-outfile", "/dev/null", src],
        "pngtopnm": ["pngtopnm", "-quiet", src],
        "tifftopnm": ["tifftopnm", "-quiet", src],
        "dwebp": ["dwebp", "-quiet", "-ppm", src, "-o", "/dev/null"],
    }
    cmds = {
        "ours": [os.path.join(bin_folder, "ornavel_job"), src],
        "Pillow": [PYTHON, os.path.join(HERE, "pillow_job.py"), src, out_path("pillow", file)],
        "libvips": vips,
        "Magick": [CONVERT, src, "-filter", "Lanczos", "-resize", f"{WIDTH}x", out_path("magick", file)],
    }
    if shutil.which(floors[floor][0]):
        cmds["floor"] = floors[floor]
    return cmds


def run_once(argv, scratch):
    """Wall seconds, peak resident kilobytes and CPU seconds (user and
    system) of one whole process.

    The peak comes from GNU time, which reports its child's wait4 rusage: a
    child spawned straight from this interpreter would begin life sharing the
    interpreter's memory, and its peak would count that too."""
    exe = argv[0] if os.path.isabs(argv[0]) else shutil.which(argv[0])
    report = os.path.join(scratch, "rss")
    timed = [TIME, "-f", "%M %U %S", "-o", report, exe, *argv[1:]]
    actions = [(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)]
    start = time.perf_counter()
    pid = os.posix_spawn(TIME, timed, os.environ, file_actions=actions)
    _, status, _ = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"failed: {' '.join(argv)}")
    with open(report) as f:
        peak, user, system = f.read().split()[-3:]
    return wall, int(peak), float(user) + float(system)


def measure(cmds, runs, scratch):
    tools = list(cmds)
    times = {t: [] for t in tools}
    peaks = {t: [] for t in tools}
    cpus = {t: [] for t in tools}
    for round_ in range(runs + 1):
        shift = round_ % len(tools)
        for tool in tools[shift:] + tools[:shift]:
            wall, peak, cpu = run_once(cmds[tool], scratch)
            if round_ > 0:  # the first round warms the page cache
                times[tool].append(wall)
                peaks[tool].append(peak)
                cpus[tool].append(cpu / wall)
    return {t: (statistics.median(times[t]) * 1000, statistics.median(peaks[t]) / 1024, statistics.median(cpus[t]))
            for t in tools}


# ---------------------------------------------------------------------------
# Report


def report(results, cores, runs, markdown):
    lines = []
    out = lambda s="": lines.append(s)
    out(f"{cores} cores; medians of {runs} runs; each tool a whole process; width {WIDTH}")
    out()
    out("Median wall time, ms (peak resident memory, MB)")
    head = f"| {'case':22} | " + " | ".join(f"{t:>14}" for t in ["ours"] + PEERS) + " |"
    out(head)
    out("|" + "|".join("-" * (len(c)) for c in head.split("|")[1:-1]) + "|")
    for case, r in results.items():
        cells = [f"{r[t][0]:6.0f} ({r[t][1]:4.0f})" if t in r else "-" for t in ["ours"] + PEERS]
        out(f"| {case:22} | " + " | ".join(f"{c:>14}" for c in cells) + " |")
    out()
    out("Ratios ours / peer: time (memory); below 1 is ours faster (smaller)")
    head = f"| {'case':22} | " + " | ".join(f"{t:>13}" for t in PEERS) + " |"
    out(head)
    out("|" + "|".join("-" * (len(c)) for c in head.split("|")[1:-1]) + "|")
    for case, r in results.items():
        cells = []
        for t in PEERS:
            if t not in r:
                cells.append("-")
                continue
            cells.append(f"{r['ours'][0] / r[t][0]:5.2f} ({r['ours'][1] / r[t][1]:4.2f})")
        out(f"| {case:22} | " + " | ".join(f"{c:>13}" for c in cells) + " |")
    out()

    sizes = {"jpeg-12mp": 12.0, "jpeg-24mp": 24.0, "jpeg-50mp": 49.99}
    scaling = [f"{c} {results[c]['ours'][0]:.0f} ms ({results[c]['ours'][0] / sizes[c]:.2f} ms/MP)"
               for c in sizes if c in results]
    if scaling:
        out("Growth with source pixels (ours): " + ", ".join(scaling))
        out()
    out("CPU time / wall time (ours): " + ", ".join(f"{c} {r['ours'][2]:.2f}" for c, r in results.items()))
    out()

    checks = []
    def ratio(case, peer, index=0):
        r = results.get(case)
        if not r or peer not in r:
            return None
        return r["ours"][index] / r[peer][index]

    def check(text, value, limit):
        if value is not None:
            checks.append((value <= limit, f"{text}: {value:.2f} (at most {limit:g})"))

    check("jpeg-12mp time / Pillow", ratio("jpeg-12mp", "Pillow"), 0.25)
    check("jpeg-12mp time / libvips", ratio("jpeg-12mp", "libvips"), 0.4)
    check("jpeg-12mp time / Magick", ratio("jpeg-12mp", "Magick"), 0.25)
    check("jpeg-12mp time / djpeg", ratio("jpeg-12mp", "floor"), 1.25)
    check("jpeg-50mp time / djpeg", ratio("jpeg-50mp", "floor"), 1.3)
    for case in results:
        for peer in ["Pillow", "libvips", "Magick"]:
            if case != "jpeg-12mp":
                value = ratio(case, peer)
                if value is not None and value >= 1:
                    checks.append((False, f"{case} time / {peer}: {value:.2f} (below 1)"))
    check("jpeg-12mp memory / Pillow", ratio("jpeg-12mp", "Pillow", 1), 0.4)
    if "jpeg-24mp" in results:
        check("jpeg-24mp CPU time / wall time (ours)", results["jpeg-24mp"]["ours"][2], 1.5)
    if "jpeg-12mp" in results and "jpeg-50mp" in results:
        check("jpeg-50mp memory / jpeg-12mp memory", results["jpeg-50mp"]["ours"][1] / results["jpeg-12mp"]["ours"][1], 1.5)
    missed = [text for ok, text in checks if not ok]
    out("Targets: " + ("all met" if not missed else f"{len(missed)} missed"))
    for ok, text in checks:
        out(f"  {'met   ' if ok else 'MISSED'} {text}")
    if len(results) > 1 and not any("below 1" in t for t in missed):
        out("  met    every other case ahead of every peer")

    print("\n".join(lines))
    if markdown:
        with open(markdown, "w") as f:
            f.write("\n".join(lines) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("bin_folder")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--cases", default="", help="comma-separated case names (all by default)")
    parser.add_argument("--markdown", default="", help="also write the tables to this file")
    args = parser.parse_args()

    make_corpus(args.bin_folder)
    os.makedirs(os.path.join(CORPUS, "peers"), exist_ok=True)
    wanted = [c for c in args.cases.split(",") if c]
    results = {}
    for name, file, size, floor in CASES:
        if wanted and name not in wanted:
            continue
        print(f"{name}...", file=sys.stderr, flush=True)
        with tempfile.TemporaryDirectory() as scratch:
            results[name] = measure(commands(args.bin_folder, file, size, floor), args.runs, scratch)
    cores = len(os.sched_getaffinity(0))
    print()
    report(results, cores, args.runs, args.markdown)


if __name__ == "__main__":
    main()
