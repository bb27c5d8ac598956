#!/usr/bin/python3
"""A batch the way Pillow's users write it: one process, one file after another.

    pillow_batch.py OUTDIR FILE...

Each FILE is opened, resized to 1248 pixels wide with the aspect kept and
Lanczos, and saved to OUTDIR under its own name, with its EXIF block when it
has one: pillow_job.py's work in a loop.
"""

import os
import sys

from PIL import Image


def main():
    out_dir, files = sys.argv[1], sys.argv[2:]
    for source in files:
        with Image.open(source) as im:
            height = int(im.height * (1248 / im.width))
            out = im.resize((1248, height), Image.LANCZOS)
            target = os.path.join(out_dir, os.path.basename(source))
            exif = im.info.get("exif")
            if exif:
                out.save(target, exif=exif)
            else:
                out.save(target)


if __name__ == "__main__":
    main()
