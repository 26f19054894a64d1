#!/usr/bin/python3
"""Draws Keldrin's own picture (header, About box, window and tray icon).

Run with Debian's python3 (Pillow) from this directory; writes keldrin.png.
"""
from PIL import Image, ImageDraw, ImageFilter

S = 1024  # drawn large, then reduced for smooth edges
img = Image.new("RGBA", (S, S), (0, 0, 0, 0))
d = ImageDraw.Draw(img)

# Rounded tile in deep blue.
d.rounded_rectangle((24, 24, S - 24, S - 24), radius=170, fill=(22, 44, 96, 255))
d.rounded_rectangle((24, 24, S - 24, S - 24), radius=170, outline=(120, 160, 230, 255), width=14)

# A scanner gantry: a thick ring with a cross-section "slice" inside.
cx, cy, r = S // 2, 430, 300
d.ellipse((cx - r, cy - r, cx + r, cy + r), fill=(200, 214, 235, 255))
r2 = 220
d.ellipse((cx - r2, cy - r2, cx + r2, cy + r2), fill=(18, 28, 52, 255))
# The slice: a grey oval body with two lighter lobes.
d.ellipse((cx - 160, cy - 120, cx + 160, cy + 130), fill=(110, 118, 132, 255))
d.ellipse((cx - 120, cy - 80, cx - 15, cy + 80), fill=(175, 182, 195, 255))
d.ellipse((cx + 15, cy - 80, cx + 120, cy + 80), fill=(175, 182, 195, 255))
d.ellipse((cx - 28, cy + 40, cx + 28, cy + 96), fill=(235, 238, 244, 255))

# The image arriving: a yellow arrow down into a tray.
ay = 700
d.polygon([(cx - 70, ay), (cx + 70, ay), (cx + 70, ay + 70), (cx + 150, ay + 70),
           (cx, ay + 200), (cx - 150, ay + 70), (cx - 70, ay + 70)], fill=(255, 206, 40, 255))
d.rounded_rectangle((cx - 300, ay + 150, cx + 300, ay + 250), radius=30, outline=(255, 206, 40, 255), width=26)

img = img.filter(ImageFilter.SMOOTH)
img.resize((256, 256), Image.LANCZOS).save("keldrin.png", optimize=True)
