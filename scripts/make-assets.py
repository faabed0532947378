#!/usr/bin/env python3
"""Generates the page's binary assets: the four orb images, the window icon
and the two room scenes (gzip-compressed splat scenes). Deterministic, so a
rebuild gives the same bytes."""
import gzip
import math
import os
import random
import struct
import sys
import zlib


def png(width, height, pixel):
    rows = bytearray()
    for y in range(height):
        rows.append(0)  # filter: none
        for x in range(width):
            rows.extend(pixel(x, y))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header)
            + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def orb(size, tint):
    c = (size - 1) / 2.0

    def pixel(x, y):
        d = math.hypot(x - c, y - c) / c
        if d >= 1.0:
            return (0, 0, 0, 0)
        glow = (1.0 - d) ** 0.6
        hl = max(0.0, 1.0 - math.hypot(x - c * 0.7, y - c * 0.6) / (c * 0.5))
        r, g, b = (min(255, int(ch * glow + 255 * hl * 0.6)) for ch in tint)
        return (r, g, b, int(255 * min(1.0, glow * 1.4)))

    return png(size, size, pixel)


def icon(size):
    c = (size - 1) / 2.0

    def pixel(x, y):
        d = math.hypot(x - c, y - c) / c
        ring = abs(d - 0.72) < 0.09
        if d > 0.98:
            return (0, 0, 0, 0)
        if ring:
            return (120, 200, 255, 255)
        shade = int(40 + 60 * (1.0 - d))
        return (shade // 2, shade // 2, shade, 255)

    return png(size, size, pixel)


def scene(seed, points, palette):
    """A splat scene: header (magic, version, count, sh degree, fractional
    bits, flags), then positions as 24-bit fixed point, alphas, colours,
    scales and rotations, the whole gzip-compressed."""
    rnd = random.Random(seed)
    frac_bits = 12
    pos, alpha, color, scale, rot = bytearray(), bytearray(), bytearray(), bytearray(), bytearray()
    for i in range(points):
        kind = i % 4
        if kind == 0:  # floor
            p = (rnd.uniform(-8, 8), -1.5 + rnd.gauss(0, 0.02), rnd.uniform(-8, 8))
        elif kind == 1:  # back wall / window
            p = (rnd.uniform(-8, 8), rnd.uniform(-1.5, 4), -8 + rnd.gauss(0, 0.02))
        elif kind == 2:  # far landscape
            a = rnd.uniform(0, math.pi)
            p = (30 * math.cos(a), rnd.uniform(-2, 6) * rnd.random(), -30 * math.sin(a))
        else:  # furniture clusters
            cx, cz = rnd.choice(((-3, -2), (2, -1), (0, 3)))
            p = (cx + rnd.gauss(0, 0.6), -1 + abs(rnd.gauss(0, 0.5)), cz + rnd.gauss(0, 0.6))
        for v in p:
            fixed = int(round(v * (1 << frac_bits))) & 0xFFFFFF
            pos.extend(fixed.to_bytes(3, "little"))
        alpha.append(rnd.randint(120, 255))
        base = palette[kind]
        color.extend(max(0, min(255, ch + rnd.randint(-25, 25))) for ch in base)
        scale.extend(rnd.randint(60, 140) for _ in range(3))
        rot.extend(rnd.randint(0, 255) for _ in range(3))
    header = struct.pack("<IIIBBBB", 0x5053474E, 2, points, 0, frac_bits, 0, 0)
    return gzip.compress(header + pos + alpha + color + scale + rot, 9, mtime=0)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def main():
    out = sys.argv[1]
    tints = {"": (90, 160, 255), "_purple": (170, 90, 255), "_teal": (40, 210, 190), "_amber": (255, 175, 60)}
    for suffix, tint in tints.items():
        write(os.path.join(out, "orb", f"AI_Orb3{suffix}.png"), orb(128, tint))
    write(os.path.join(out, "icon.png"), icon(512))
    write(os.path.join(out, "worlds/mountain-lake-executive-office/mountain-lake-executive-office.spz"),
          scene(7, 90000, ((120, 95, 70), (200, 210, 225), (70, 110, 90), (60, 50, 45))))
    write(os.path.join(out, "worlds/ocean-command-room/ocean-command-room.spz"),
          scene(11, 90000, ((40, 45, 60), (30, 90, 140), (20, 60, 120), (90, 100, 110))))


if __name__ == "__main__":
    main()
