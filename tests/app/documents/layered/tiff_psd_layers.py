"""Lists the Photoshop layers of a layered TIFF as psd-tools parses them, as JSON on stdout.

tifffile reads the first page's tag 37724 (the "Adobe Photoshop Document Data Block"); its "Layr"
block is handed to psd-tools' layer info parser. Every record, bottom-most first: its name (Unicode
when it has one), its blend key and, for group records, the section type of its divider block
(1 open, 2 closed, 3 end of group) and the divider's blend key.
"""
import io
import json
import struct
import sys

import tifffile
from psd_tools.constants import Tag
from psd_tools.psd.layer_and_mask import LayerInfo

MAGIC = b"Adobe Photoshop Document Data Block\0"

with tifffile.TiffFile(sys.argv[1]) as tif:
    data = bytes(tif.pages[0].tags[37724].value)
if not data.startswith(MAGIC):
    sys.exit("no Photoshop data block")
at = len(MAGIC)
layr = None
while at + 12 <= len(data):
    sig, key, size = data[at:at + 4], data[at + 4:at + 8], struct.unpack(">I", data[at + 8:at + 12])[0]
    if sig not in (b"8BIM", b"8B64"):
        break
    if key in (b"Layr", b"Lr16", b"Lr32"):
        layr = data[at + 12:at + 12 + size]
        break
    at += 12 + size + (size % 2)
if layr is None:
    sys.exit("no Layr block")
info = LayerInfo.read(io.BytesIO(struct.pack(">I", len(layr)) + layr))
records = []
for r in info.layer_records:
    blocks = r.tagged_blocks
    name = r.name
    if blocks is not None and Tag.UNICODE_LAYER_NAME in blocks:
        name = blocks.get_data(Tag.UNICODE_LAYER_NAME)
    entry = {"name": name, "blend": r.blend_mode.value.decode("latin-1")}
    if blocks is not None and Tag.SECTION_DIVIDER_SETTING in blocks:
        divider = blocks.get_data(Tag.SECTION_DIVIDER_SETTING)
        entry["section"] = int(divider.kind)
        entry["section_blend"] = None if divider.blend_mode is None else divider.blend_mode.value.decode("latin-1")
    records.append(entry)
print(json.dumps({"count": info.layer_count, "records": records}, ensure_ascii=False))
