#!/usr/bin/python3
"""Decodes a GIF with Pillow and prints what the preview tests compare.

Usage: gif_probe.py FILE [X,Y ...]
Output lines: "<format> <version> <width> <height> <frames>", "palette <grey|other>",
"extrema <min> <max>", then one "<x>,<y> <grey>" line per requested point.
Exits with 77 when Pillow is not installed, so that the caller can skip.
"""
import sys

try:
    from PIL import Image
except ImportError:
    sys.exit(77)

with Image.open(sys.argv[1]) as image:
    image.load()
    version = image.info.get("version", b"").decode("ascii", "replace")
    frames = getattr(image, "n_frames", 1)
    print(image.format, version, image.width, image.height, frames)
    # Pillow opens a GIF whose colour table is the 256 greys in order as mode "L".
    greys = [v for i in range(256) for v in (i, i, i)]
    if image.mode == "L":
        grey_table = True
    else:
        grey_table = (image.getpalette() or [])[: 3 * 256] == greys
    print("palette", "grey" if grey_table else "other")
    grey = image.convert("L")
    low, high = grey.getextrema()
    print("extrema", low, high)
    for point in sys.argv[2:]:
        x, y = (int(v) for v in point.split(","))
        print("%d,%d %d" % (x, y, grey.getpixel((x, y))))
