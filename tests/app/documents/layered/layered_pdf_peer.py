#!/usr/bin/python3
"""Lists what a PDF viewer library finds in a layered PDF: its optional-content groups and their default
states, each drawn image with its soft mask and graphics state, and a check of every stream's zlib
header and Adler-32 (computed here from the inflated data). Prints one JSON object."""
import json
import sys
import zlib

import pikepdf


def text(value):
    return str(value)


def order_of(entries):
    """The viewer's layer list: names, with a group's members as the list after it."""
    return [order_of(e) if isinstance(e, pikepdf.Array) else text(e.Name) for e in entries]


def main(path):
    out = {"streams": []}
    with pikepdf.open(path) as pdf:
        root = pdf.Root
        props = root.OCProperties
        default = props.D
        out["page_mode"] = text(root.PageMode)
        out["ocgs"] = [text(g.Name) for g in props.OCGs]
        out["order"] = order_of(default.Order)
        out["on"] = [text(g.Name) for g in default.ON]
        out["off"] = [text(g.Name) for g in default.OFF]
        out["ocg_types"] = sorted({text(g.Type) for g in props.OCGs})
        page = pdf.pages[0]
        res = page.Resources
        layers = []
        k = 0
        while pikepdf.Name("/im%d" % k) in res.XObject:
            im = res.XObject[pikepdf.Name("/im%d" % k)]
            gs = res.ExtGState[pikepdf.Name("/gs%d" % k)]
            oc = res.Properties[pikepdf.Name("/oc%d" % k)]
            smask = im.get("/SMask")
            layers.append({
                "name": text(oc.Name),
                "size": [int(im.Width), int(im.Height)],
                "colour_space": text(im.ColorSpace),
                "smask": smask is not None,
                "smask_size": [int(smask.Width), int(smask.Height)] if smask is not None else None,
                "smask_space": text(smask.ColorSpace) if smask is not None else None,
                "blend": text(gs.BM),
                "ca": float(gs.ca),
                "CA": float(gs.CA),
            })
            k += 1
        out["layers"] = layers
        out["info_title"] = text(pdf.docinfo.get("/Title", ""))
        for obj in pdf.objects:
            if not isinstance(obj, pikepdf.Stream):
                continue
            raw = obj.read_raw_bytes()
            data = zlib.decompress(raw)
            out["streams"].append({
                "obj": obj.objgen[0],
                "header": raw[:2].hex(),
                "adler_ok": raw[-4:] == zlib.adler32(data).to_bytes(4, "big"),
                "filter": text(obj.get("/Filter")),
            })
    print(json.dumps(out))


if __name__ == "__main__":
    main(sys.argv[1])
