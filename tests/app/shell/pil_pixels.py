"""Decodes a picture file with Pillow and prints, as JSON, its format, mode, size and its pixels as RGBA
bytes in hex (rows from the top)."""
import json
import sys

from PIL import Image

with Image.open(sys.argv[1]) as im:
    out = {"format": im.format, "mode": im.mode, "size": list(im.size)}
    out["rgba"] = im.convert("RGBA").tobytes().hex()
print(json.dumps(out))
