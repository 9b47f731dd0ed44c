#!/usr/bin/env python3
"""Draws assets/app_icon.png: a 64x64 RGBA icon (standard library only).

A dark rounded tile with the accent-blue discovery waves rising over a prop controller.
Run it again after changing the drawing: python3 assets/draw_app_icon.py
"""
import math
import os
import struct
import zlib

SIZE = 64
SAMPLES = 4  # per axis, for smooth edges

BACKGROUND_TOP = (24, 35, 52)
BACKGROUND_BOTTOM = (11, 15, 20)
ACCENT = (76, 192, 255)
LIGHT = (234, 238, 247)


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
    if not rounded_rect(x, y, 2, 2, 62, 62, 13):
        return None
    t = (y - 2) / 60
    colour = tuple(round(a + (b - a) * t) for a, b in zip(BACKGROUND_TOP, BACKGROUND_BOTTOM))
    # The controller: a small board with two status lights.
    if rounded_rect(x, y, 18, 40, 46, 52, 3):
        colour = LIGHT
        if (x - 24) ** 2 + (y - 46) ** 2 <= 4 or (x - 31) ** 2 + (y - 46) ** 2 <= 4:
            colour = ACCENT
    # Discovery waves above it.
    for radius in (8, 15, 22):
        if arc(x, y, 32, 38, radius, 3.2, math.radians(50)):
            colour = ACCENT
    return colour + (255,)


def render():
    rows = []
    for py in range(SIZE):
        row = bytearray([0])  # filter type: none
        for px in range(SIZE):
            acc = [0, 0, 0, 0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    c = shade(px + (sx + 0.5) / SAMPLES, py + (sy + 0.5) / SAMPLES)
                    if c is None:
                        continue
                    for i in range(3):
                        acc[i] += c[i] * c[3]
                    acc[3] += c[3]
            n = SAMPLES * SAMPLES
            alpha = acc[3] / n
            if acc[3]:
                rgb = [round(acc[i] / acc[3]) for i in range(3)]
            else:
                rgb = [0, 0, 0]
            row += bytes(rgb + [round(alpha)])
        rows.append(bytes(row))
    return b"".join(rows)


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(pixels):
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(pixels, 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "app_icon.png")
    with open(out, "wb") as f:
        f.write(png(render()))
    print(out)
