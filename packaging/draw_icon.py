#!/usr/bin/env python3
"""Draws the Windows product's icon and writes it as a multi-size .ico.

The picture is a few shapes in a unit square: a blue rounded tile, a white
"Z" and an orange tray under it (the directories the installer fills). Each
size is rendered from the shapes themselves, with several samples per pixel
for smooth edges, so every size is sharp. The small sizes are 32-bit
bitmaps with an AND mask, which every Windows reads; the large ones are
PNG, which Windows Vista and later read and which keeps them small.
The output depends only on this file: no time stamps, no libraries beyond
Python's own.

    draw_icon.py OUTPUT.ico
"""
import struct
import sys
import zlib

BITMAP_SIZES = (16, 32)
PNG_SIZES = (48, 256)

TILE = (0x2B, 0x5F, 0xA8)
LETTER = (0xFF, 0xFF, 0xFF)
TRAY = (0xF2, 0x9A, 0x1E)

# The "Z", corner by corner, in a unit square with y pointing down.
LETTER_OUTLINE = [(0.22, 0.14), (0.78, 0.14), (0.78, 0.27), (0.42, 0.57), (0.78, 0.57),
                  (0.78, 0.70), (0.22, 0.70), (0.22, 0.57), (0.58, 0.27), (0.22, 0.27)]
TRAY_BOX = (0.22, 0.77, 0.78, 0.86)  # left, top, right, bottom
TILE_MARGIN, TILE_RADIUS = 0.03, 0.18


def in_tile(x, y):
    low, high = TILE_MARGIN + TILE_RADIUS, 1 - TILE_MARGIN - TILE_RADIUS
    dx = max(low - x, 0, x - high)
    dy = max(low - y, 0, y - high)
    return dx * dx + dy * dy <= TILE_RADIUS * TILE_RADIUS


def in_polygon(x, y, outline):
    inside = False
    for (x0, y0), (x1, y1) in zip(outline, outline[1:] + outline[:1]):
        if (y0 > y) != (y1 > y) and x < x0 + (y - y0) * (x1 - x0) / (y1 - y0):
            inside = not inside
    return inside


def colour_at(x, y):
    """(r, g, b, a) of the picture at one point."""
    if not in_tile(x, y):
        return (0, 0, 0, 0)
    if in_polygon(x, y, LETTER_OUTLINE):
        return LETTER + (255,)
    left, top, right, bottom = TRAY_BOX
    if left <= x <= right and top <= y <= bottom:
        return TRAY + (255,)
    return TILE + (255,)


def render(size):
    """Rows of (r, g, b, a) pixels, top row first."""
    samples = 4 if size <= 48 else 2  # per axis
    rows = []
    for row in range(size):
        pixels = []
        for column in range(size):
            red = green = blue = alpha = 0
            for sy in range(samples):
                for sx in range(samples):
                    r, g, b, a = colour_at((column + (sx + 0.5) / samples) / size,
                                           (row + (sy + 0.5) / samples) / size)
                    red, green, blue, alpha = red + r * a, green + g * a, blue + b * a, alpha + a
            if alpha == 0:
                pixels.append((0, 0, 0, 0))
            else:
                count = samples * samples
                pixels.append((round(red / alpha), round(green / alpha), round(blue / alpha),
                               round(alpha / count)))
        rows.append(pixels)
    return rows


def bitmap_entry(rows):
    """An icon image as Windows' bitmap: header, BGRA rows bottom-up, AND mask."""
    size = len(rows)
    colour = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for r, g, b, a in row)
    mask_stride = (size + 31) // 32 * 4
    mask = bytearray()
    for row in reversed(rows):
        bits = bytearray(mask_stride)
        for column, pixel in enumerate(row):
            if pixel[3] == 0:  # transparent where alpha is ignored
                bits[column // 8] |= 0x80 >> (column % 8)
        mask += bits
    header = struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, 32, 0, len(colour) + len(mask),
                         0, 0, 0, 0)
    return header + colour + bytes(mask)


def png_entry(rows):
    size = len(rows)
    raw = b"".join(b"\x00" + bytes(channel for pixel in row for channel in pixel) for row in rows)

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data)))

    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def icon_file(images):
    """The .ico file of (size, image bytes) pairs."""
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = len(directory) + 16 * len(images)
    data = b""
    for size, image in images:
        side = 0 if size == 256 else size  # 0 stands for 256
        directory += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
        data += image
    return directory + data


def main():
    images = [(size, bitmap_entry(render(size))) for size in BITMAP_SIZES]
    images += [(size, png_entry(render(size))) for size in PNG_SIZES]
    with open(sys.argv[1], "wb") as output:
        output.write(icon_file(images))


if __name__ == "__main__":
    main()
