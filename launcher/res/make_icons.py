#!/usr/bin/env python3
"""Draws the launcher's icons and writes them as .ico files.

The drawing is a white telephone handset over a round blue badge, rasterised from signed
distance functions with one-pixel antialiasing, so every size is drawn afresh rather than
scaled from another. Output is byte-for-byte the same on every run (standard library only).

    python3 make_icons.py                      # writes tarvolin_main.ico, tarvolin_about.ico
    python3 make_icons.py --preview sheet.png  # also a sheet of every image, for looking at

tarvolin_main.ico: one 48 x 48 image (window and tray icon).
tarvolin_about.ico: 13 images from 16 to 256 pixels (about box); the 256 one is PNG.
"""

import argparse
import math
import os
import struct
import zlib

MAIN_SIZES = [48]
ABOUT_SIZES = [16, 20, 24, 32, 40, 48, 60, 64, 72, 80, 96, 128, 256]

BADGE_TOP = (70, 140, 220)
BADGE_BOTTOM = (22, 70, 150)
BADGE_RIM = (14, 46, 104)
HANDSET = (255, 255, 255)
SHADOW = (8, 30, 70)


# --- Shapes: signed distances in units of the icon's width (negative inside). ----------

def circle(x, y, cx, cy, r):
    return math.hypot(x - cx, y - cy) - r


def capsule(x, y, ax, ay, bx, by, r):
    """A segment from a to b thickened to radius r (round ends)."""
    px, py = x - ax, y - ay
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, (px * dx + py * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - t * dx, py - t * dy) - r


def arc(x, y, cx, cy, radius, middle, half_span, r):
    """A circular arc around (cx, cy) from middle - half_span to middle + half_span (radians),
    thickened to radius r with round ends."""
    angle = math.atan2(y - cy, x - cx)
    offset = (angle - middle + math.pi) % (2 * math.pi) - math.pi
    if abs(offset) <= half_span:
        return abs(math.hypot(x - cx, y - cy) - radius) - r
    end = middle + math.copysign(half_span, offset)
    ex, ey = cx + radius * math.cos(end), cy + radius * math.sin(end)
    return math.hypot(x - ex, y - ey) - r


class Handset:
    """A handset lying diagonally: earpiece at the upper left, mouthpiece at the lower right,
    the handle bowing towards the lower left, the cups facing the upper right."""

    def __init__(self, size):
        pixel = 1.0 / size
        # Small icons get handles and cups of at least about two pixels.
        self.handle = max(0.062, 1.0 * pixel)
        self.cup = max(0.092, 1.6 * pixel)
        self.rotation = math.radians(-45)
        # The handle in the handset's own frame (upright, bowing left), centred on 0.5.
        self.cx, self.cy, self.radius = 0.84, 0.5, 0.40
        self.half_span = math.radians(44)
        ends = []
        for sign in (-1, 1):
            a = math.pi + sign * self.half_span
            px = self.cx + self.radius * math.cos(a)
            py = self.cy + self.radius * math.sin(a)
            ux, uy = (self.cx - px) / self.radius, (self.cy - py) / self.radius
            ends.append((px - 0.01 * ux, py - 0.01 * uy, px + 0.13 * ux, py + 0.13 * uy))
        self.cups = ends
        self.shift = 0.055  # centres the drawing on the badge

    def distance(self, x, y):
        # Into the handset's own frame: turn back about the badge's centre.
        c, s = math.cos(-self.rotation), math.sin(-self.rotation)
        dx, dy = x - 0.5, y - 0.5
        lx = 0.5 + c * dx - s * dy + self.shift
        ly = 0.5 + s * dx + c * dy
        d = arc(lx, ly, self.cx, self.cy, self.radius, math.pi, self.half_span, self.handle)
        for ax, ay, bx, by in self.cups:
            d = min(d, capsule(lx, ly, ax, ay, bx, by, self.cup))
        return d


# --- Raster. ---------------------------------------------------------------------------

def coverage(distance, pixel, soft=1.0):
    """Share of a pixel inside a shape whose edge lies `distance` from the pixel's centre."""
    return max(0.0, min(1.0, 0.5 - distance / (pixel * soft)))


def over(dst, color, alpha):
    """Paints colour with alpha over a straight-alpha RGBA pixel (floats 0..1)."""
    if alpha <= 0.0:
        return dst
    r, g, b, a = dst
    out_a = alpha + a * (1.0 - alpha)
    mix = [(c / 255.0) * alpha + d * a * (1.0 - alpha) for c, d in zip(color, (r, g, b))]
    return (mix[0] / out_a, mix[1] / out_a, mix[2] / out_a, out_a)


def lerp(a, b, t):
    return tuple(x + (y - x) * t for x, y in zip(a, b))


def draw(size):
    """The icon at `size` x `size` as rows of (r, g, b, a) bytes, top row first."""
    pixel = 1.0 / size
    handset = Handset(size)
    badge_r = 0.5 - max(0.02, 0.6 * pixel)
    rim = max(0.022, 1.0 * pixel)
    shadow_dx, shadow_dy = 0.012, 0.022
    rows = []
    for j in range(size):
        y = (j + 0.5) * pixel
        row = bytearray()
        for i in range(size):
            x = (i + 0.5) * pixel
            p = (0.0, 0.0, 0.0, 0.0)
            d_badge = circle(x, y, 0.5, 0.5, badge_r)
            inside = coverage(d_badge, pixel)
            if inside > 0.0:
                p = over(p, BADGE_RIM, inside)
                inner = coverage(d_badge + rim, pixel)
                t = max(0.0, min(1.0, (y - 0.1) / 0.8))
                p = over(p, lerp(BADGE_TOP, BADGE_BOTTOM, t), inner)
                # A soft light on the upper half of the badge.
                glow = coverage(circle(x, y, 0.5, 0.18, 0.36), pixel, soft=6.0) * inner
                p = over(p, (255, 255, 255), 0.16 * glow)
                shade = coverage(handset.distance(x - shadow_dx, y - shadow_dy), pixel, 2.5)
                p = over(p, SHADOW, 0.45 * shade * inner)
            p = over(p, HANDSET, coverage(handset.distance(x, y), pixel))
            row += bytes(int(round(c * 255)) for c in p)
        rows.append(bytes(row))
    return rows


# --- Files. ----------------------------------------------------------------------------

def png(width, height, rows):
    """RGBA rows as a PNG. Every row is stored with the "up" filter (its difference to the
    row above), which shrinks the smooth gradients to a fraction."""
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = bytearray()
    above = bytes(len(rows[0]))
    for row in rows:
        raw += b"\x02" + bytes((a - b) & 0xFF for a, b in zip(row, above))
        above = row
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
            + chunk(b"IEND", b""))


def dib(size, rows):
    """An icon image as a 32-bit bitmap: colour rows bottom-up in BGRA, then the AND mask
    (1 where fully transparent), rows padded to 4 bytes."""
    colour = bytearray()
    for row in reversed(rows):
        for k in range(0, len(row), 4):
            r, g, b, a = row[k:k + 4]
            colour += bytes((b, g, r, a))
    stride = (size + 31) // 32 * 4
    mask = bytearray()
    for row in reversed(rows):
        line = bytearray(stride)
        for i in range(size):
            if row[4 * i + 3] == 0:
                line[i // 8] |= 0x80 >> (i % 8)
        mask += line
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0,
                         len(colour) + len(mask), 0, 0, 0, 0)
    return header + bytes(colour) + bytes(mask)


def ico(images):
    """images: list of (size, rows). 256 is stored as PNG, the rest as bitmaps."""
    blobs = [png(s, s, r) if s >= 256 else dib(s, r) for s, r in images]
    offset = 6 + 16 * len(images)
    out = struct.pack("<HHH", 0, 1, len(images))
    for (size, _), blob in zip(images, blobs):
        side = 0 if size >= 256 else size
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(blob), offset)
        offset += len(blob)
    return out + b"".join(blobs)


def preview(images, path):
    """Every image on a checkerboard, then the 16 and 48 ones enlarged four times."""
    enlarged = [(s * 4, [bytes(b for i in range(s) for b in r[4 * i:4 * i + 4] * 4)
                         for r in rs for _ in range(4)])
                for s, rs in images if s in (16, 48)]
    shown = images + enlarged
    gap = 8
    width = sum(s for s, _ in shown) + gap * (len(shown) + 1)
    height = max(s for s, _ in shown) + 2 * gap
    canvas = [[(200, 200, 200) if ((x // 8) + (y // 8)) % 2 else (250, 250, 250)
               for x in range(width)] for y in range(height)]
    left = gap
    for s, rs in shown:
        for y in range(s):
            for x in range(s):
                r, g, b, a = rs[y][4 * x:4 * x + 4]
                br, bg, bb = canvas[gap + y][left + x]
                t = a / 255.0
                canvas[gap + y][left + x] = (round(r * t + br * (1 - t)),
                                            round(g * t + bg * (1 - t)),
                                            round(b * t + bb * (1 - t)))
        left += s + gap
    rows = [bytes(c for px in row for c in (*px, 255)) for row in canvas]
    with open(path, "wb") as f:
        f.write(png(width, height, rows))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=here, help="folder for the .ico files")
    parser.add_argument("--preview", help="also write a PNG sheet of every image")
    args = parser.parse_args()

    drawn = {size: draw(size) for size in sorted(set(MAIN_SIZES + ABOUT_SIZES))}
    for name, sizes in (("tarvolin_main.ico", MAIN_SIZES), ("tarvolin_about.ico", ABOUT_SIZES)):
        with open(os.path.join(args.out, name), "wb") as f:
            f.write(ico([(s, drawn[s]) for s in sizes]))
    if args.preview:
        preview([(s, drawn[s]) for s in ABOUT_SIZES], args.preview)


if __name__ == "__main__":
    main()
