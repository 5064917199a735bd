#!/usr/bin/env python3
"""Writes the seeds of the application's clipboard-drawing and picture fuzzers (standard library only).

Into fuzz/seeds/fuzz_clipboard_drawing:

- gvml.zip: the office suite's clipboard package, a drawing whose blip and SVG blip refer to pictures
  through its relationships, with a crop, beside a second, larger media file;
- gvml-stored.zip: the same package with its files stored, not deflated;
- drawing-flat.xml: LibreOffice's flat drawing, a frame with an inline PNG and SVG and a clipped style;
- drawing-package.odg: LibreOffice's drawing as a package, the picture a file of the package;
- gvml.parts, drawing-package.parts: the same two packages' files in the fuzzer's own list form (names
  and bytes after their lengths), which it packs itself.

Into fuzz/seeds/fuzz_picture: a PNG with its resolution chunk, a JPEG's headers (JFIF and an EXIF block
with a resolution) before a cut-off scan, a TIFF of stored RGB strips in centimetres, a GIF, a BMP and
a PDF of one page that fills a square.

Run from the repository root: python3 tools/gen_clipboard_fuzz_seeds.py
"""
import base64
import io
import os
import struct
import zipfile
import zlib



def png(w, h):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + bytes([x * 40 % 256, 0, 200]) * w for x in range(h))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) +
            chunk(b"pHYs", struct.pack(">IIB", 3780, 3780, 1)) + chunk(b"IDAT", zlib.compress(rows)) +
            chunk(b"IEND", b""))


SVG = b'<?xml version="1.0"?>\n<svg xmlns="http://www.w3.org/2000/svg" width="4" height="3"/>'


def parts(entries):
    """The fuzzer's own form of a package: "\\1", then every name and every file's bytes after its length."""
    field = lambda b: struct.pack("<H", len(b)) + b
    return b"\1" + b"".join(field(name.encode()) + field(data) for name, data in entries)


def package(entries, method):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", method) as z:
        for name, data in entries:
            z.writestr(zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0)), data, compress_type=method)
    return buf.getvalue()


def gvml_entries():
    drawing = (b'<?xml version="1.0" encoding="UTF-8"?><a:graphic xmlns:a="a" xmlns:r="r"><pic:pic><pic:blipFill>'
               b'<a:blip r:embed="rId1"><a:extLst><a:ext><asvg:svgBlip r:embed="rId2"/></a:ext></a:extLst></a:blip>'
               b'<a:srcRect l="1250" t="-500" r="30000" b="0"/></pic:blipFill></pic:pic></a:graphic>')
    rels = (b'<?xml version="1.0"?><Relationships xmlns="x">'
            b'<Relationship Id="rId1" Type="t" Target="../media/image2.png"/>'
            b'<Relationship Id="rId2" Type="t" Target="../media/image3.svg"/></Relationships>')
    return [("[Content_Types].xml", b"<Types/>"), ("clipboard/drawings/drawing1.xml", drawing),
            ("clipboard/drawings/_rels/drawing1.xml.rels", rels),
            ("clipboard/media/image1.png", png(9, 7)), ("clipboard/media/image2.png", png(4, 3)),
            ("clipboard/media/image3.svg", SVG)]


def odf(images):
    return (b'<?xml version="1.0" encoding="UTF-8"?><office:document><office:automatic-styles>'
            b'<style:style style:name="gr1" style:family="graphic"><style:graphic-properties '
            b'fo:clip="rect(0.1cm, 2mm, 0in, 1pt)"/></style:style></office:automatic-styles><office:body>'
            b'<office:drawing><draw:page><draw:frame draw:style-name="gr1" svg:width="3cm" svg:height="2.25cm">' +
            images + b'</draw:frame></draw:page></office:drawing></office:body></office:document>')


def odg_entries():
    return [("mimetype", b"application/vnd.oasis.opendocument.graphics"),
            ("content.xml", odf(b'<draw:image xlink:href="Pictures/pic.png"/>')), ("Pictures/pic.png", png(4, 3))]


def inline(data):
    return b'<draw:image><office:binary-data>' + base64.encodebytes(data) + b'</office:binary-data></draw:image>'


def tiff(w, h, big_endian):
    e = ">" if big_endian else "<"
    pixels = bytes([200, 30, 30] * (w * h))
    entries = [(256, 4, 1, w), (257, 4, 1, h), (258, 3, 3, None), (259, 3, 1, 1), (262, 3, 1, 2),
               (273, 4, 1, None), (277, 3, 1, 3), (278, 4, 1, h), (279, 4, 1, len(pixels)),
               (282, 5, 1, None), (283, 5, 1, None), (296, 3, 1, 3)]
    ifd_at = 8
    extra_at = ifd_at + 2 + 12 * len(entries) + 4
    bits_at, xres_at, yres_at = extra_at, extra_at + 6, extra_at + 14
    data_at = extra_at + 22
    out = (b"MM\0*" if big_endian else b"II*\0") + struct.pack(e + "I", ifd_at) + struct.pack(e + "H", len(entries))
    for tag, kind, count, value in entries:
        if tag == 258:
            value = bits_at
        elif tag == 273:
            value = data_at
        elif tag == 282:
            value = xres_at
        elif tag == 283:
            value = yres_at
        if kind == 3 and count == 1:
            out += struct.pack(e + "HHIHH", tag, kind, count, value, 0)
        else:
            out += struct.pack(e + "HHII", tag, kind, count, value)
    out += struct.pack(e + "I", 0) + struct.pack(e + "HHH", 8, 8, 8)
    out += struct.pack(e + "II", 118, 1) + struct.pack(e + "II", 118, 1)
    return out + pixels


def jpeg_headers():
    jfif = b"JFIF\0\x01\x02\x01\x01\x2c\x01\x2c\0\0"
    exif = b"Exif\0\0" + tiff(1, 1, True)
    seg = lambda marker, body: b"\xff" + bytes([marker]) + struct.pack(">H", len(body) + 2) + body
    return b"\xff\xd8" + seg(0xE1, exif) + seg(0xE0, jfif) + seg(0xDB, bytes(65)) + b"\xff\xda\0\x08\x01\x01\0\0\x3f\0"


def gif():
    return (b"GIF89a\x01\0\x01\0\x80\0\0\xff\0\0\0\0\xff" b"\x2c\0\0\0\0\x01\0\x01\0\0"
            b"\x02\x02\x44\x01\0\x3b")


def bmp(w, h):
    row = (bytes([30, 30, 200]) * w).ljust((3 * w + 3) // 4 * 4, b"\0")
    pixels = row * h
    return (b"BM" + struct.pack("<IHHI", 54 + len(pixels), 0, 0, 54) +
            struct.pack("<IiiHHIIiiII", 40, w, h, 1, 24, 0, len(pixels), 2835, 2835, 0, 0) + pixels)


def pdf():
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
               b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 20 20] /Contents 4 0 R >>"]
    content = b"1 0 0 rg 0 0 10 10 re f"
    objects.append(b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream")
    out, offsets = b"%PDF-1.4\n", []
    for i, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    return out + b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)


def write(folder, seeds):
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def main():
    write("fuzz/seeds/fuzz_picture", {
        "picture.png": png(5, 4), "headers.jpg": jpeg_headers(), "strips-le.tif": tiff(3, 2, False),
        "strips-be.tif": tiff(2, 3, True), "dot.gif": gif(), "picture.bmp": bmp(3, 2), "square.pdf": pdf(),
    })
    write("fuzz/seeds/fuzz_clipboard_drawing", {
        "gvml.zip": package(gvml_entries(), zipfile.ZIP_DEFLATED),
        "gvml-stored.zip": package(gvml_entries(), zipfile.ZIP_STORED),
        "gvml.parts": parts(gvml_entries()),
        "drawing-flat.xml": odf(inline(SVG) + inline(png(4, 3))),
        "drawing-package.odg": package(odg_entries(), zipfile.ZIP_DEFLATED),
        "drawing-package.parts": parts(odg_entries()),
    })


if __name__ == "__main__":
    main()
