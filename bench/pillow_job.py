#!/usr/bin/python3
"""One resize job the way Pillow's users write it, as one process.

    pillow_job.py IN OUT [WIDTH]

Opens IN, resizes it to WIDTH (1248 by default) with the aspect kept and
Lanczos, and saves it to OUT in the format OUT's extension names, with the
source's EXIF block when it has one. Pillow's own defaults otherwise.
"""

import sys

from PIL import Image


def resize_file(source, target, width=1248):
    with Image.open(source) as im:
        height = int(im.height * (width / im.width))
        out = im.resize((width, height), Image.LANCZOS)
        exif = im.info.get("exif")
        if exif:
            out.save(target, exif=exif)
        else:
            out.save(target)


def main():
    width = int(sys.argv[3]) if len(sys.argv) > 3 else 1248
    resize_file(sys.argv[1], sys.argv[2], width)


if __name__ == "__main__":
    main()
