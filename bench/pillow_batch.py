#!/usr/bin/python3
"""A batch the way Pillow's users write it: one process, one file after another.

    pillow_batch.py OUTDIR FILE...

Each FILE is opened, resized to 1248 pixels wide with the aspect kept and
Lanczos, and saved to OUTDIR under its own name, with its EXIF block when it
has one: pillow_job.py's work in a loop.
"""

import os
import sys

from pillow_job import resize_file


def main():
    out_dir, files = sys.argv[1], sys.argv[2:]
    for source in files:
        resize_file(source, os.path.join(out_dir, os.path.basename(source)))


if __name__ == "__main__":
    main()
