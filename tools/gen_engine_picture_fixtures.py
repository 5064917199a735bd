#!/usr/bin/python3
"""Small input pictures for the engine program's picture reader (tests/data/engine_cli).

Written with zlib and struct from the PNG specification, so the files do not depend on the reader
under test: a 16-bit RGB picture (the reader keeps each sample's high byte), an 8-bit grey picture,
an RGBA picture, and a PNG whose header claims 40000 x 40000 pixels with almost no data (the reader
must refuse it before allocating pixel memory). The expected samples are printed for the test.
"""
import os
import struct
import zlib

OUT = os.path.join(os.path.dirname(__file__), "..", "tests", "data", "engine_cli")


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(width, height, bit_depth, colour_type, rows):
    """rows: list of bytes objects, one per row, without the filter byte."""
    ihdr = struct.pack(">IIBBBBB", width, height, bit_depth, colour_type, 0, 0, 0)
    raw = b"".join(b"\x00" + r for r in rows)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b"")


def main():
    os.makedirs(OUT, exist_ok=True)
    # 2 x 2, 16-bit RGB: sample values chosen so that high and low bytes differ.
    samples16 = [[(0x1234, 0xABCD, 0x00FF), (0xFF00, 0x8001, 0x7FFE)],
                 [(0x0102, 0x0304, 0x0506), (0xFEDC, 0xBA98, 0x7654)]]
    rows = [b"".join(struct.pack(">HHH", *px) for px in row) for row in samples16]
    with open(os.path.join(OUT, "rgb16_2x2.png"), "wb") as f:
        f.write(png(2, 2, 16, 2, rows))
    print("rgb16 high bytes:", [[tuple(v >> 8 for v in px) for px in row] for row in samples16])

    grey = [bytes([10, 200, 30]), bytes([40, 50, 255])]
    with open(os.path.join(OUT, "grey_3x2.png"), "wb") as f:
        f.write(png(3, 2, 8, 0, grey))
    print("grey:", [list(r) for r in grey])

    rgba = [bytes([1, 2, 3, 4, 5, 6, 7, 8])]
    with open(os.path.join(OUT, "rgba_2x1.png"), "wb") as f:
        f.write(png(2, 1, 8, 6, rgba))
    print("rgba:", list(rgba[0]))

    ihdr = struct.pack(">IIBBBBB", 40000, 40000, 8, 2, 0, 0, 0)
    huge = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(b"\x00" * 16)) + chunk(b"IEND", b"")
    with open(os.path.join(OUT, "claims_40000x40000.png"), "wb") as f:
        f.write(huge)


if __name__ == "__main__":
    main()
