#!/usr/bin/env python3
"""Draws the application icon (standard library only).

A dark rounded tile with the accent-blue discovery waves rising over a prop controller.

    python3 assets/draw_app_icon.py            writes assets/app_icon.png (64x64, built into
                                               the program); run it after changing the drawing
    python3 assets/draw_app_icon.py --out DIR  writes the installed icons, named NAME
                                               (--name, default com.halvo.controllermanager):
        DIR/hicolor/<N>x<N>/apps/NAME.png      N = 16 32 48 64 128 256 512
        DIR/hicolor/scalable/apps/NAME.svg     the same drawing as vectors
        DIR/NAME.icns                          the macOS icon (PNG chunks, 16 to 1024 pixels)
"""
import argparse
import array
import math
import multiprocessing
import os
import struct
import zlib

SIZE = 64  # the drawing's own units
SAMPLES = 4  # per axis, for smooth edges
THEME_SIZES = (16, 32, 48, 64, 128, 256, 512)
# icns chunk types holding PNG data, by pixel size (the @2x ones repeat a size).
ICNS_CHUNKS = (("icp4", 16), ("icp5", 32), ("ic11", 32), ("icp6", 64), ("ic12", 64),
               ("ic07", 128), ("ic08", 256), ("ic13", 256), ("ic09", 512), ("ic14", 512),
               ("ic10", 1024))

BACKGROUND_TOP = (24, 35, 52)
BACKGROUND_BOTTOM = (11, 15, 20)
ACCENT = (76, 192, 255)
LIGHT = (234, 238, 247)

TILE = (2, 2, 62, 62, 13)  # x0, y0, x1, y1, corner radius
BOARD = (18, 40, 46, 52, 3)
LIGHTS = ((24, 46), (31, 46))  # centres, radius 2
WAVES = (8, 15, 22)  # radii around (32, 38), 3.2 wide, 50 degrees each side of up
WAVE_CENTRE = (32, 38)
WAVE_WIDTH = 3.2
WAVE_HALF_ANGLE = 50


def rounded_rect(x, y, x0, y0, x1, y1, r):
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def arc(x, y, cx, cy, radius, width, half_angle):
    d = math.hypot(x - cx, y - cy)
    if abs(d - radius) > width / 2:
        return False
    angle = math.atan2(cx - x, cy - y)  # 0 points straight up
    return abs(angle) <= half_angle


def shade(x, y):
    """Colour (r, g, b, a) at a point of the 64x64 square, or None when transparent."""
    if not rounded_rect(x, y, *TILE):
        return None
    t = (y - 2) / 60
    colour = tuple(round(a + (b - a) * t) for a, b in zip(BACKGROUND_TOP, BACKGROUND_BOTTOM))
    # The controller: a small board with two status lights.
    if rounded_rect(x, y, *BOARD):
        colour = LIGHT
        if any((x - lx) ** 2 + (y - ly) ** 2 <= 4 for lx, ly in LIGHTS):
            colour = ACCENT
    # Discovery waves above it.
    for radius in WAVES:
        if arc(x, y, *WAVE_CENTRE, radius, WAVE_WIDTH, math.radians(WAVE_HALF_ANGLE)):
            colour = ACCENT
    return colour + (255,)


def render_rows(task):
    """Premultiplied r, g, b, a sums of rows first..last of a size x size image, as one flat
    array of four numbers per pixel (each sum over samples x samples points)."""
    size, samples, first, last = task
    scale = SIZE / size
    out = array.array("d")
    for py in range(first, last):
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(samples):
                for sx in range(samples):
                    c = shade((px + (sx + 0.5) / samples) * scale,
                              (py + (sy + 0.5) / samples) * scale)
                    if c is None:
                        continue
                    for i in range(3):
                        acc[i] += c[i] * c[3]
                    acc[3] += c[3]
            out.extend(acc)
    return out


class Grid:
    """A square image of premultiplied sums, each over n sample points."""

    def __init__(self, size, n, values):
        self.size, self.n, self.values = size, n, values


def render(size=SIZE, samples=SAMPLES, pool=None):
    tasks = [(size, samples, y, min(y + 16, size)) for y in range(0, size, 16)]
    parts = pool.map(render_rows, tasks) if pool else map(render_rows, tasks)
    values = array.array("d")
    for part in parts:
        values.extend(part)
    return Grid(size, samples * samples, values)


def to_rgba(grid):
    """RGBA bytes with a filter byte per row."""
    v, n, size = grid.values, grid.n, grid.size
    out = bytearray()
    for y in range(size):
        out.append(0)  # filter type: none
        for i in range((y * size) * 4, (y + 1) * size * 4, 4):
            a = v[i + 3]
            if a:
                out += bytes((round(v[i] / a), round(v[i + 1] / a), round(v[i + 2] / a),
                              round(a / n)))
            else:
                out += bytes((0, 0, 0, round(a / n)))
    return bytes(out)


def halve(grid):
    """Box filter: each pixel the sum of 2 x 2 pixels."""
    v, size = grid.values, grid.size
    half = size // 2
    out = array.array("d", bytes(8 * 4 * half * half))
    for y in range(half):
        top, bottom = 2 * y * size * 4, (2 * y + 1) * size * 4
        for x in range(half):
            o = (y * half + x) * 4
            for k in range(4):
                j = 8 * x + k
                out[o + k] = v[top + j] + v[top + j + 4] + v[bottom + j] + v[bottom + j + 4]
    return Grid(half, grid.n * 4, out)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(pixels, size=SIZE):
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(pixels, 9)) + chunk(b"IEND", b""))


def icns(pngs):
    """Apple's icon format: 'icns', the file's length, then typed chunks of PNG data."""
    body = b"".join(kind.encode() + struct.pack(">I", 8 + len(pngs[size])) + pngs[size]
                    for kind, size in ICNS_CHUNKS)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def svg():
    def hexcolour(c):
        return "#%02x%02x%02x" % c

    x0, y0, x1, y1, r = TILE
    bx0, by0, bx1, by1, br = BOARD
    cx, cy = WAVE_CENTRE
    s, c = math.sin(math.radians(WAVE_HALF_ANGLE)), math.cos(math.radians(WAVE_HALF_ANGLE))
    waves = "".join(
        f'  <path d="M {cx - w * s:.3f} {cy - w * c:.3f} A {w} {w} 0 0 1 {cx + w * s:.3f} '
        f'{cy - w * c:.3f}"/>\n' for w in WAVES)
    lights = "".join(f'  <circle cx="{lx}" cy="{ly}" r="2" fill="{hexcolour(ACCENT)}"/>\n'
                     for lx, ly in LIGHTS)
    return (
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{SIZE}" height="{SIZE}" '
        f'viewBox="0 0 {SIZE} {SIZE}">\n'
        f'  <defs>\n'
        f'    <linearGradient id="tile" gradientUnits="userSpaceOnUse" x1="0" y1="{y0}" x2="0" '
        f'y2="{y1}">\n'
        f'      <stop offset="0" stop-color="{hexcolour(BACKGROUND_TOP)}"/>\n'
        f'      <stop offset="1" stop-color="{hexcolour(BACKGROUND_BOTTOM)}"/>\n'
        f'    </linearGradient>\n'
        f'  </defs>\n'
        f'  <rect x="{x0}" y="{y0}" width="{x1 - x0}" height="{y1 - y0}" rx="{r}" '
        f'fill="url(#tile)"/>\n'
        f'  <rect x="{bx0}" y="{by0}" width="{bx1 - bx0}" height="{by1 - by0}" rx="{br}" '
        f'fill="{hexcolour(LIGHT)}"/>\n'
        f'{lights}'
        f'  <g fill="none" stroke="{hexcolour(ACCENT)}" stroke-width="{WAVE_WIDTH}" '
        f'stroke-linecap="butt">\n'
        f'{waves}'
        f'  </g>\n'
        f'</svg>\n')


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def write_installed(out, name):
    with multiprocessing.Pool() as pool:
        # One fine drawing, halved down to 16 pixels; 48 on its own.
        grid = render(1024, 1, pool)
        pngs = {1024: png(to_rgba(grid), 1024)}
        while grid.size > 16:
            grid = halve(grid)
            pngs[grid.size] = png(to_rgba(grid), grid.size)
        pngs[48] = png(to_rgba(render(48, 8, pool)), 48)
    for size in THEME_SIZES:
        write(os.path.join(out, "hicolor", f"{size}x{size}", "apps", name + ".png"), pngs[size])
    write(os.path.join(out, "hicolor", "scalable", "apps", name + ".svg"), svg().encode())
    write(os.path.join(out, name + ".icns"), icns(pngs))


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description="Draws the application icon.")
    parser.add_argument("--out", help="write the installed icons into this folder")
    parser.add_argument("--name", default="com.halvo.controllermanager")
    args = parser.parse_args()
    if args.out:
        write_installed(args.out, args.name)
    else:
        out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "app_icon.png")
        write(out, png(to_rgba(render())))
        print(out)
