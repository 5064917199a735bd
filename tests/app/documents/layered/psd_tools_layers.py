"""Lists the layers of a Photoshop file as psd-tools reads them, as JSON on stdout.

Every layer, group members after their group, with its name, kind, box, visibility, opacity (0-255),
blend key, parent group name, its mask (box, default colour, disabled) or null, and whether its record
carries a Unicode name block; then every warning
psd-tools logged or raised while reading, and the raw layer count of the layer info block.
With a second argument, psd-tools' own compositing of the layers (not the file's merged picture) is
written there as straight RGBA bytes, rows from the top.
"""
import json
import logging
import sys
import warnings

from psd_tools import PSDImage
from psd_tools.constants import Tag

logged = []


class Keep(logging.Handler):
    def emit(self, record):
        logged.append(record.getMessage())


logging.getLogger().addHandler(Keep(level=logging.WARNING))
logging.getLogger().setLevel(logging.WARNING)
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    psd = PSDImage.open(sys.argv[1])
    layers = []
    for layer in psd.descendants():
        record = layer._record
        layers.append({
            "name": layer.name,
            "kind": layer.kind,
            "bbox": list(layer.bbox),
            "visible": layer.visible,
            "opacity": layer.opacity,
            "blend": layer.blend_mode.value.decode("latin-1"),
            "parent": None if layer.parent is psd else layer.parent.name,
            "mask": None if layer.mask is None else {
                "bbox": list(layer.mask.bbox),
                "default": layer.mask.background_color,
                "disabled": layer.mask.disabled,
            },
            "luni": Tag.UNICODE_LAYER_NAME in record.tagged_blocks,
        })
    info = psd._record.layer_and_mask_information.layer_info
    out = {
        "size": [psd.width, psd.height],
        "channels": psd.channels,
        "count": info.layer_count,
        "layers": layers,
        "warnings": logged + [str(w.message) for w in caught],
    }
    if len(sys.argv) > 2:
        with open(sys.argv[2], "wb") as f:
            f.write(psd.composite(force=True).convert("RGBA").tobytes())
print(json.dumps(out, ensure_ascii=False))
