"""TIFF peer for the layered TIFF tests, built on tifffile.

layout FILE: JSON of the byte order, the first directory's offset, its tags (code, type, count, value
offset, whether the value sits in the entry) and the picture's samples as hex.
write OUT ORDER BLOCKS...: a 2x2 RGB picture written in byte order ORDER ("<" or ">") with each BLOCK,
given as TAG=FILE, stored as an UNDEFINED tag holding the file's bytes.
"""
import json
import sys

import numpy
import tifffile

TYPE_SIZES = {1: 1, 2: 1, 3: 2, 4: 4, 5: 8, 6: 1, 7: 1, 8: 2, 9: 4, 10: 8, 11: 4, 12: 8}


def layout(path):
    with tifffile.TiffFile(path) as tif:
        page = tif.pages[0]
        tags = []
        for tag in page.tags.values():
            inline = TYPE_SIZES[int(tag.dtype)] * tag.count <= 4
            tags.append([tag.code, int(tag.dtype), tag.count, tag.valueoffset, inline])
        pixels = page.asarray()
        print(json.dumps({
            "byteorder": tif.byteorder,
            "ifd": page.offset,
            "tags": tags,
            "shape": list(pixels.shape),
            "pixels": pixels.astype(numpy.uint8).tobytes().hex(),
        }))


def write(out, order, blocks):
    extratags = []
    for block in blocks:
        code, name = block.split("=", 1)
        with open(name, "rb") as f:
            data = f.read()
        extratags.append((int(code), 7, len(data), data, True))
    picture = numpy.array([[[10, 20, 30], [40, 50, 60]], [[70, 80, 90], [100, 110, 120]]], dtype=numpy.uint8)
    tifffile.imwrite(out, picture, byteorder=order, photometric="rgb", extratags=extratags)


if __name__ == "__main__":
    if sys.argv[1] == "layout":
        layout(sys.argv[2])
    else:
        write(sys.argv[2], sys.argv[3], sys.argv[4:])
