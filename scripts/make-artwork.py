#!/usr/bin/env python3
"""Draws the Zelk Vaskor artwork and writes every file the application ships with it.

Outputs (paths relative to the repository root):
  assets/dist/index.html       the splash page, exactly 977 bytes
  assets/dist/zelk-logo.png    the product logo, 1024 x 1024 RGBA, exactly 331,960 bytes
  assets/icons/32x32.png       bundle icons drawn from the same artwork
  assets/icons/128x128.png
  assets/icons/128x128@2x.png  (256 x 256)
  assets/icons/32x32.rgba      the default window icon: raw RGBA, rows from the top, 4,096 bytes

The artwork is a rounded-square tile with a diagonal blue gradient, a soft drop shadow and a white
stroked "Z" mark, drawn from signed distance functions so every size is rendered natively and
antialiased rather than scaled down from the large logo. Only the standard library is used.

The application promises fixed byte sizes for the splash page and the logo, so the script checks them
and stops with an error instead of writing files of the wrong size. Runs are deterministic: the grain
on the logo comes from a seeded generator and the PNG encoder makes no choices of its own, so running
the script again on the same zlib gives the same bytes.

Usage: scripts/make-artwork.py [repository root]   (default: the parent of this script's folder)
"""

import math
import os
import random
import struct
import sys
import zlib

SPLASH_SIZE = 977
LOGO_SIZE = 331_960
LOGO_PIXELS = 1024
ICON_SIZES = {"32x32.png": 32, "128x128.png": 128, "128x128@2x.png": 256}
WINDOW_ICON_PIXELS = 32

SPLASH_PAGE = """<!doctype html>
<html lang="sv">
  <head>
    <meta charset="utf-8">
    <title>Zelk Vaskor</title>
    <style>
      :root {
        color-scheme: light dark;
        background: light-dark(#f7f9ff, #0d1933);
        color: light-dark(#111827, #f8fafc);
        font: 500 14px/1.4 -apple-system, BlinkMacSystemFont, "SF Pro Text", sans-serif;
      }

      *, *::before, *::after { box-sizing: border-box; }
      html, body { height: 100%; }

      body {
        margin: 0;
        display: grid;
        place-items: center;
      }
      main {
        display: grid;
        gap: 16px;
        justify-items: center;
      }
      img { width: 48px; height: 48px; object-fit: contain; }
      p {
        margin: 0;
        opacity: 0.72;
        letter-spacing: -0.01em;
      }
    </style>
  </head>
  <body>
    <main aria-label="Zelk Vaskor startar">
      <img src="zelk-logo.png" alt="Zelk Mirt">
      <p>\u00d6ppnar Zelk Vaskor\u2026</p>
    </main>
  </body>
</html>
"""

# Geometry in units of the canvas edge, so that one description serves every size.
TILE_HALF = 0.43          # half the edge of the tile
TILE_RADIUS = 0.19        # corner radius of the tile
SHADOW_OFFSET = 0.014     # the shadow falls slightly below the tile
SHADOW_SOFTNESS = 0.035   # distance over which the shadow fades out
SHADOW_OPACITY = 0.30
MARK_HALF_WIDTH = 0.042   # half the stroke width of the "Z"
MARK_POINTS = [(0.335, 0.335), (0.665, 0.335), (0.335, 0.665), (0.665, 0.665)]

# Colours as sRGB triples scaled to 0..1. Blends work on these encoded values, as a designer's tool
# does by default; for a gradient this gentle that looks right and keeps the script simple.
TOP_LEFT = (0x5b / 255, 0x8c / 255, 0xff / 255)
BOTTOM_RIGHT = (0x1d / 255, 0x2f / 255, 0x86 / 255)
HIGHLIGHT = (0xa9 / 255, 0xc6 / 255, 0xff / 255)
MARK = (0xf8 / 255, 0xfa / 255, 0xfc / 255)
MARK_SHADE = (0x0d / 255, 0x19 / 255, 0x33 / 255)


def clamp01(v):
    return 0.0 if v < 0.0 else 1.0 if v > 1.0 else v


def smoothstep(e0, e1, x):
    t = clamp01((x - e0) / (e1 - e0))
    return t * t * (3.0 - 2.0 * t)


def mix(a, b, t):
    return (a[0] + (b[0] - a[0]) * t, a[1] + (b[1] - a[1]) * t, a[2] + (b[2] - a[2]) * t)


def rounded_square_distance(x, y, half, radius):
    """Signed distance from (x, y) to a rounded square centred at (0.5, 0.5); negative inside."""
    qx = abs(x - 0.5) - (half - radius)
    qy = abs(y - 0.5) - (half - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    inside = min(max(qx, qy), 0.0)
    return outside + inside - radius


def segment_distance(x, y, a, b):
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    t = clamp01(((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy))
    return math.hypot(x - (ax + dx * t), y - (ay + dy * t))


def mark_distance(x, y):
    """Signed distance to the round-capped "Z" stroke."""
    d = min(segment_distance(x, y, MARK_POINTS[i], MARK_POINTS[i + 1]) for i in range(3))
    return d - MARK_HALF_WIDTH


def render(size):
    """Returns the artwork at size x size as a list of rows, each a list of (r, g, b, a) floats.

    Coverage is taken from the signed distances (half a pixel either side of an edge), which gives
    antialiased edges without supersampling.
    """
    px = 1.0 / size
    rows = []
    for j in range(size):
        y = (j + 0.5) * px
        row = []
        for i in range(size):
            x = (i + 0.5) * px
            tile_d = rounded_square_distance(x, y, TILE_HALF, TILE_RADIUS)
            tile_cov = clamp01(0.5 - tile_d / px)

            shadow_d = rounded_square_distance(x, y - SHADOW_OFFSET, TILE_HALF, TILE_RADIUS)
            shadow = SHADOW_OPACITY * (1.0 - smoothstep(-SHADOW_SOFTNESS * 0.3, SHADOW_SOFTNESS, shadow_d))

            if tile_cov <= 0.0:
                row.append((0.0, 0.0, 0.0, shadow))
                continue

            # Diagonal gradient from the top left corner to the bottom right one, with a soft light
            # from above that fades out towards the middle of the tile.
            t = clamp01(((x - 0.5) + (y - 0.5)) / (4 * TILE_HALF) + 0.5)
            colour = mix(TOP_LEFT, BOTTOM_RIGHT, smoothstep(0.0, 1.0, t))
            glow = 0.28 * (1.0 - smoothstep(0.0, 0.55, math.hypot(x - 0.3, y - 0.12)))
            colour = mix(colour, HIGHLIGHT, glow)

            # A faint shade under the mark lifts it off the tile; the mark itself sits on top.
            mark_d = mark_distance(x, y)
            shade = 0.22 * (1.0 - smoothstep(0.0, 0.03, mark_distance(x - 0.006, y - 0.012)))
            colour = mix(colour, MARK_SHADE, shade)
            colour = mix(colour, MARK, clamp01(0.5 - mark_d / px))

            # The tile is composited over its shadow, which is black.
            alpha = tile_cov + shadow * (1.0 - tile_cov)
            scale = tile_cov / alpha
            row.append((colour[0] * scale, colour[1] * scale, colour[2] * scale, alpha))
        rows.append(row)
    return rows


def quantise(rows):
    """Turns float pixels into 8-bit straight-alpha RGBA bytes, one bytearray per row."""
    out = []
    for row in rows:
        b = bytearray()
        for r, g, bl, a in row:
            a8 = int(round(clamp01(a) * 255))
            if a8 == 0:
                b += b"\0\0\0\0"
            else:
                b += bytes((int(round(clamp01(r) * 255)), int(round(clamp01(g) * 255)),
                            int(round(clamp01(bl) * 255)), a8))
        out.append(b)
    return out


def with_grain(rows, density, seed=0x5A454C4B):
    """Adds a fine luminance grain to the opaque pixels of the tile.

    The grain gives the large logo a printed texture; its density is what sets the size of the
    compressed image. The random stream is drawn in full whatever the density, so a pixel's grain is
    the same at every density and a higher density only adds grain.
    """
    rng = random.Random(seed)
    out = []
    for row in rows:
        b = bytearray(row)
        for k in range(0, len(b), 4):
            u = rng.random()
            delta = rng.choice((-3, -2, -1, 1, 2, 3))
            if u < density and b[k + 3] == 255:
                for c in range(3):
                    b[k + c] = min(255, max(0, b[k + c] + delta))
        out.append(b)
    return out


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def encode_png(size, rows, extra_chunks=()):
    """Encodes 8-bit RGBA rows as a non-interlaced PNG, every row with filter type 0 (None)."""
    ihdr = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    raw = b"".join(b"\0" + bytes(r) for r in rows)
    idat = zlib.compress(raw, 9)
    parts = [b"\x89PNG\r\n\x1a\n", chunk(b"IHDR", ihdr), chunk(b"IDAT", idat)]
    parts += [chunk(kind, data) for kind, data in extra_chunks]
    parts.append(chunk(b"IEND", b""))
    return b"".join(parts)


COMMENT_TEXT = b"Zelk Mirt - Zelk Vaskor logo. Drawn by scripts/make-artwork.py."
COMMENT_OVERHEAD = 12 + len(b"Comment\0") + len(COMMENT_TEXT)


def make_logo():
    """Draws the 1024-pixel logo and brings it to exactly LOGO_SIZE bytes.

    The grain density is searched so that the image data falls just short of the size; a tEXt
    "Comment" chunk before IEND carries a short note and takes up the remaining few bytes.
    """
    base = quantise(render(LOGO_PIXELS))
    budget = LOGO_SIZE - COMMENT_OVERHEAD

    lo, hi = 0.0, 1.0
    best = None
    for _ in range(24):
        mid = (lo + hi) / 2
        png = encode_png(LOGO_PIXELS, with_grain(base, mid))
        if len(png) <= budget:
            best = (mid, png)
            lo = mid
            if budget - len(png) < 64:
                break
        else:
            hi = mid
    if best is None:
        raise SystemExit("make-artwork: the logo does not fit in %d bytes" % LOGO_SIZE)

    density = best[0]
    rows = with_grain(base, density)
    plain = encode_png(LOGO_PIXELS, rows)
    padding = budget - len(plain)
    comment = b"Comment\0" + COMMENT_TEXT + b" " * padding
    png = encode_png(LOGO_PIXELS, rows, [(b"tEXt", comment)])
    if len(png) != LOGO_SIZE:
        raise SystemExit("make-artwork: the logo came out at %d bytes, not %d" % (len(png), LOGO_SIZE))
    return png


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    print("%-32s %9d bytes" % (os.path.relpath(path), len(data)))


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    dist = os.path.join(root, "assets", "dist")
    icons = os.path.join(root, "assets", "icons")

    page = SPLASH_PAGE.encode("utf-8")
    if len(page) != SPLASH_SIZE:
        raise SystemExit("make-artwork: the splash page is %d bytes, not %d" % (len(page), SPLASH_SIZE))
    write(os.path.join(dist, "index.html"), page)

    write(os.path.join(dist, "zelk-logo.png"), make_logo())

    for name, size in ICON_SIZES.items():
        write(os.path.join(icons, name), encode_png(size, quantise(render(size))))

    window_icon = b"".join(bytes(r) for r in quantise(render(WINDOW_ICON_PIXELS)))
    assert len(window_icon) == WINDOW_ICON_PIXELS * WINDOW_ICON_PIXELS * 4
    write(os.path.join(icons, "32x32.rgba"), window_icon)


if __name__ == "__main__":
    main()
