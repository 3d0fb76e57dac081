# Writes a PNG of any colour type and bit depth for the decoder tests:
#   make_png.py <path> <width> <height> <colour type> <bit depth> <sample>...
# Samples are given row by row, channel by channel (palette indices for type
# 3, whose palette is red, green, blue, white).
import struct
import sys
import zlib


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


path, width, height, ctype, depth = sys.argv[1], *map(int, sys.argv[2:6])
samples = list(map(int, sys.argv[6:]))
channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}[ctype]
per_row = width * channels
raw = b""
for y in range(height):
    row = samples[y * per_row:(y + 1) * per_row]
    raw += b"\0" + (struct.pack(">%dH" % per_row, *row) if depth == 16 else bytes(row))
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, depth, ctype, 0, 0, 0))
if ctype == 3:
    png += chunk(b"PLTE", bytes([255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255]))
png += chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")
open(path, "wb").write(png)
