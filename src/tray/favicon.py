#!/usr/bin/env python3
"""Draws the tray icon: a 48 x 48 PNG of a blue rounded square with a white ring and a
tail, written with the standard library only. Usage: favicon.py <output.png>"""

import math
import os
import struct
import sys
import zlib

SIZE = 48


def pixel(x, y):
    cx = cy = (SIZE - 1) / 2
    # Rounded square, radius 10, with a soft edge.
    r = 10
    dx = max(abs(x - cx) - (SIZE / 2 - r), 0)
    dy = max(abs(y - cy) - (SIZE / 2 - r), 0)
    edge = r - math.hypot(dx, dy)
    if edge <= 0:
        return (0, 0, 0, 0)
    alpha = int(255 * min(edge, 1.0))
    # Top-to-bottom gradient of the body.
    t = y / (SIZE - 1)
    body = (int(30 + 20 * t), int(120 - 40 * t), int(220 - 40 * t))
    # A white ring with a tail at the lower right: the letter of the product.
    d = math.hypot(x - cx, y - cy + 1)
    ring = abs(d - 12) < 3.2
    tail = (x - cx) > 4 and (y - cy) > 4 and abs((x - cx) - (y - cy)) < 3.2 and (x - cx) < 17
    if ring or tail:
        return (255, 255, 255, alpha)
    return body + (alpha,)


def png(width, height, rows):
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in rows)
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main():
    out = sys.argv[1]
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    with open(out + ".tmp", "wb") as f:
        f.write(png(SIZE, SIZE, rows))
    os.replace(out + ".tmp", out)


if __name__ == "__main__":
    main()
