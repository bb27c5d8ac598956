#!/usr/bin/python3
"""Times Pillow's Lanczos resize on the benchmark's own source pixels.

    pillow_resample.py SOURCES OUT.json [SOURCE...]

SOURCES is the folder that `resample_bench --write-sources=SOURCES` filled.
Times the sources named (all by default) and writes {case: median
milliseconds} to OUT.json, with the cases named like the resampler's
benchmarks. Pillow resizes on one thread.

Pillow keeps RGB in four bytes a pixel and resizes RGBA through premultiplied
"RGBa", so its RGB and RGBA cases are the work it really does for such files.
It has no 16-bit RGB mode, and the Debian 12 version cannot resize 16-bit
"I;16" planes at all: the RGB16 case is timed on the nearest thing it can
resize, the three channels as 32-bit "I" planes, converted before the clock
starts.
"""

import json
import statistics
import sys
import time

import PIL
from PIL import Image

TARGET = (1248, 936)
SOURCES = [
    ("rgb8_4000x3000", "RGB", 4000, 3000),
    ("rgba8_4000x3000", "RGBA", 4000, 3000),
    ("rgb16_4000x3000", "RGB16", 4000, 3000),
    ("rgb8_800x600", "RGB", 800, 600),
]


def load(folder, name, mode, width, height):
    with open(f"{folder}/{name}.raw", "rb") as f:
        data = f.read()
    if mode != "RGB16":
        return [Image.frombytes(mode, (width, height), data)]
    # Interleaved native (little-endian) 16-bit samples, split into planes.
    planes = []
    for c in range(3):
        plane = bytearray(width * height * 2)
        plane[0::2] = data[2 * c :: 6]
        plane[1::2] = data[2 * c + 1 :: 6]
        planes.append(bytes(plane))
    return [Image.frombytes("I;16", (width, height), p).convert("I") for p in planes]


def median_ms(images, repetitions):
    times = []
    for _ in range(repetitions):
        start = time.perf_counter()
        for image in images:
            image.resize(TARGET, Image.LANCZOS)
        times.append((time.perf_counter() - start) * 1000.0)
    return statistics.median(times)


def main():
    folder, out, wanted = sys.argv[1], sys.argv[2], sys.argv[3:]
    repetitions = 7
    results = {}
    for name, mode, width, height in SOURCES:
        if wanted and name not in wanted:
            continue
        images = load(folder, name, mode, width, height)
        median_ms(images, 1)  # warm up
        results[f"{name}/{TARGET[0]}x{TARGET[1]}"] = median_ms(images, repetitions)
    with open(out, "w") as f:
        json.dump({"pillow": PIL.__version__, "median_ms": results}, f, indent=1)


if __name__ == "__main__":
    main()
