#!/usr/bin/env python3
"""Draws the tray icons of vantelui: a shield, green with a check mark when
connected, grey with a cross when not. Writes .ico files with 16, 24, 32 and
48 pixel images (32-bit bitmaps with alpha). Standard library only.

    python3 tools/icons/make-tray-icons.py app/resources/icons
"""
import math
import struct
import sys
from pathlib import Path

SIZES = (16, 24, 32, 48)
SAMPLES = 4  # per axis, for smooth edges


def in_shield(x, y, scale=1.0):
    # Unit square, y downwards; the shield shrinks around its centre by scale.
    cx, cy = 0.5, 0.5
    x = cx + (x - cx) / scale
    y = cy + (y - cy) / scale
    top, shoulder, tip, half = 0.06, 0.46, 0.96, 0.40
    if y < top or y > tip:
        return False
    if y <= shoulder:
        # a gentle dip in the top edge
        dip = 0.04 * math.cos((x - cx) / half * math.pi / 2) if abs(x - cx) <= half else 0
        return abs(x - cx) <= half and y >= top + dip
    t = (y - shoulder) / (tip - shoulder)
    return abs(x - cx) <= half * math.sqrt(max(0.0, 1 - t * t)) * (1 - 0.25 * t)


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def mark_check(x, y):
    return min(seg_dist(x, y, 0.30, 0.50, 0.45, 0.66), seg_dist(x, y, 0.45, 0.66, 0.72, 0.34)) < 0.075


def mark_cross(x, y):
    return min(seg_dist(x, y, 0.34, 0.32, 0.66, 0.64), seg_dist(x, y, 0.66, 0.32, 0.34, 0.64)) < 0.07


def draw(size, fill, edge, mark):
    pixels = []
    for row in range(size):
        line = []
        for col in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (col + (sx + 0.5) / SAMPLES) / size
                    y = (row + (sy + 0.5) / SAMPLES) / size
                    if not in_shield(x, y):
                        continue
                    if mark(x, y):
                        c = (255, 255, 255)
                    elif in_shield(x, y, 0.86):
                        c = fill
                    else:
                        c = edge
                    for i in range(3):
                        acc[i] += c[i]
                    acc[3] += 1
            n = SAMPLES * SAMPLES
            a = acc[3] / n
            rgb = tuple(int(round(acc[i] / acc[3])) if acc[3] else 0 for i in range(3))
            line.append((*rgb, int(round(a * 255))))
        pixels.append(line)
    return pixels


def bitmap(size, pixels):
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    body = bytearray()
    for line in reversed(pixels):  # bottom-up
        for r, g, b, a in line:
            body += bytes((b, g, r, a))
    mask_row = ((size + 31) // 32) * 4
    body += bytes(mask_row * size)  # the alpha channel decides; the mask is empty
    return header + bytes(body)


def ico(images):
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    data = b""
    for size, bmp in images:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(bmp), offset)
        offset += len(bmp)
        data += bmp
    return out + data


def main():
    outdir = Path(sys.argv[1] if len(sys.argv) > 1 else "app/resources/icons")
    outdir.mkdir(parents=True, exist_ok=True)
    looks = {
        "tray-connected.ico": ((46, 173, 91), (24, 110, 56), mark_check),
        "tray-disconnected.ico": ((138, 143, 152), (84, 88, 96), mark_cross),
    }
    for name, (fill, edge, mark) in looks.items():
        images = [(s, bitmap(s, draw(s, fill, edge, mark))) for s in SIZES]
        (outdir / name).write_bytes(ico(images))
        print(f"wrote {outdir / name}")


if __name__ == "__main__":
    main()
