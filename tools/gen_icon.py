#!/usr/bin/env python3
"""Writes the updater's application icon as a Windows .ico file.

Six 32-bit BGRA images, 256, 128, 64, 48, 32 and 16 pixels square, each
stored as a DIB with its AND mask (the classic layout, readable by every
Windows version and by Wine). The picture is drawn from signed distance
fields, so every size is rendered from the same shapes with smooth edges:
a blue board with gold pins on two sides and a white arrow pointing down
onto a bar, "firmware going into the board".

    gen_icon.py --out app/win/orv.ico
    gen_icon.py --check app/win/orv.ico

The output is byte-for-byte deterministic: only +, -, *, / and sqrt are
used, which IEEE-754 rounds the same way on every platform. Standard
library only.
"""

import argparse
import math
import struct
import sys

from generated_file import write_or_check

SIZES = (256, 128, 64, 48, 32, 16)

BOARD = (0x1F, 0x4E, 0x79)      # deep blue
BOARD_EDGE = (0x14, 0x34, 0x52)  # darker rim
PIN = (0xD4, 0xA0, 0x17)         # gold
ARROW = (0xFF, 0xFF, 0xFF)


def sd_box(px, py, cx, cy, hw, hh, radius=0.0):
    """Signed distance to a rectangle with rounded corners (negative inside)."""
    qx = abs(px - cx) - hw + radius
    qy = abs(py - cy) - hh + radius
    ox = max(qx, 0.0)
    oy = max(qy, 0.0)
    return math.sqrt(ox * ox + oy * oy) + min(max(qx, qy), 0.0) - radius


def sd_convex(px, py, points):
    """Signed distance bound for a convex polygon (negative inside).

    The maximum over the edges' half-plane distances: exact along the edges,
    slightly short near vertices, which only softens the antialiasing there.
    """
    n = len(points)
    mx = sum(p[0] for p in points) / n
    my = sum(p[1] for p in points) / n
    best = -1e9
    for i in range(n):
        ax, ay = points[i]
        bx, by = points[(i + 1) % n]
        ex, ey = bx - ax, by - ay
        length = math.sqrt(ex * ex + ey * ey)
        nx, ny = -ey / length, ex / length
        if (mx - ax) * nx + (my - ay) * ny > 0.0:  # make the normal point outwards
            nx, ny = -nx, -ny
        best = max(best, (px - ax) * nx + (py - ay) * ny)
    return best


ARROW_HEAD = ((0.30, 0.48), (0.70, 0.48), (0.50, 0.70))


def layers(px, py):
    """(distance, colour) from bottom to top for one point in unit coordinates."""
    out = []
    for i in range(4):
        cy = 0.29 + 0.14 * i
        out.append((sd_box(px, py, 0.10, cy, 0.07, 0.032, 0.012), PIN))
        out.append((sd_box(px, py, 0.90, cy, 0.07, 0.032, 0.012), PIN))
    board = sd_box(px, py, 0.5, 0.5, 0.36, 0.40, 0.07)
    out.append((board, BOARD_EDGE))
    out.append((board + 0.025, BOARD))
    shaft = sd_box(px, py, 0.5, 0.36, 0.07, 0.13)
    head = sd_convex(px, py, ARROW_HEAD)
    out.append((min(shaft, head), ARROW))
    out.append((sd_box(px, py, 0.5, 0.77, 0.19, 0.03, 0.012), ARROW))
    return out


def render(size):
    """Rows top to bottom of (b, g, r, a) byte tuples, premultiplied nowhere."""
    rows = []
    for y in range(size):
        row = []
        for x in range(size):
            px = (x + 0.5) / size
            py = (y + 0.5) / size
            r = g = b = 0.0
            a = 0.0
            for dist, colour in layers(px, py):
                cover = min(max(0.5 - dist * size, 0.0), 1.0)
                if cover <= 0.0:
                    continue
                # "Over" with straight alpha.
                out_a = cover + a * (1.0 - cover)
                keep = a * (1.0 - cover)
                r = (colour[0] * cover + r * keep) / out_a
                g = (colour[1] * cover + g * keep) / out_a
                b = (colour[2] * cover + b * keep) / out_a
                a = out_a
            if a <= 0.0:
                row.append((0, 0, 0, 0))
            else:
                row.append((int(b + 0.5), int(g + 0.5), int(r + 0.5), int(a * 255.0 + 0.5)))
        rows.append(row)
    return rows


def dib(size):
    """BITMAPINFOHEADER, bottom-up BGRA pixels, then the 1-bit AND mask."""
    rows = render(size)
    pixels = bytearray()
    for row in reversed(rows):
        for px in row:
            pixels.extend(px)
    mask_stride = ((size + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(rows):
        line = bytearray(mask_stride)
        for x, px in enumerate(row):
            if px[3] == 0:
                line[x // 8] |= 0x80 >> (x % 8)
        mask.extend(line)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0,
                         len(pixels) + len(mask), 0, 0, 0, 0)
    return header + bytes(pixels) + bytes(mask)


def ico():
    images = [dib(s) for s in SIZES]
    out = bytearray(struct.pack("<HHH", 0, 1, len(images)))
    offset = 6 + 16 * len(images)
    for size, image in zip(SIZES, images):
        dim = 0 if size == 256 else size
        out.extend(struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(image), offset))
        offset += len(image)
    for image in images:
        out.extend(image)
    return bytes(out)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    group = parser.add_mutually_exclusive_group(required=True)
    group.add_argument("--out", help="write the icon to this file")
    group.add_argument("--check", help="fail unless this file is exactly what --out writes")
    args = parser.parse_args(argv)
    return write_or_check(ico(), args.out, args.check, "tools/gen_icon.py")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
