"""Independent colour computations for the colour tests, with PIL's ImageCms.

  describe FILE...                      JSON list of {"file", "name", "space", "cls"} per profile file
  bpc SRC DST IN W H OUT                relative conversion with black-point scaling in XYZ between
                                        the two Lab legs (the black points measured through Lab)
  plain SRC DST IN W H OUT INTENT BPC   one ImageCms transform (BPC 1: LittleCMS's own compensation)
  tiff IN W H OUT                       an RGB TIFF of raw RGB bytes
  raw FILE OUT                          the CMYK (ink) bytes of a TIFF or JPEG file
IN and OUT are raw 8-bit RGB and CMYK bytes, rows from the top.
"""
import json
import sys

import numpy as np
from PIL import Image, ImageCms

RELATIVE = 1


def lab_profile():
    return ImageCms.createProfile("LAB")


def black_y(profile, intent):
    """Luminance of the profile's black: Lab black into the profile and back to Lab (relative)."""
    lab = lab_profile()
    mode = "CMYK" if profile.profile.xcolor_space.strip() == "CMYK" else "RGB"
    forward = ImageCms.buildTransform(lab, profile, "LAB", mode, renderingIntent=intent)
    back = ImageCms.buildTransform(profile, lab, mode, "LAB", renderingIntent=RELATIVE)
    black = Image.new("LAB", (1, 1), (0, 128, 128))
    l_byte = ImageCms.applyTransform(ImageCms.applyTransform(black, forward), back).getpixel((0, 0))[0]
    L = l_byte * 100.0 / 255.0
    y = ((L + 16) / 116) ** 3 if L > 8 else L / 903.3
    return min(max(y, 0.0), 0.5)


def scale_lab(lab, ys, yd):
    """lab: float array (..., 3) of L*, a*, b*; answers the rescaled L*, a*, b*."""
    L, a, b = lab[..., 0], lab[..., 1], lab[..., 2]
    fy = (L + 16) / 116
    fx, fz = fy + a / 500, fy - b / 200
    inv = lambda t: np.where(t > 0.206893, t ** 3, (t - 16 / 116) / 7.787)
    fwd = lambda t: np.where(t > 0.008856, np.cbrt(t), 7.787 * t + 16 / 116)
    s = (1 - yd) / max(1 - ys, 1e-6)
    x, y, z = [(inv(t) - ys) * s + yd for t in (fx, fy, fz)]
    hx, hy, hz = fwd(x), fwd(y), fwd(z)
    return np.stack([116 * hy - 16, 500 * (hx - hy), 200 * (hy - hz)], axis=-1)


def bpc(src_file, dst_file, raw, w, h, out):
    src, dst, lab = ImageCms.getOpenProfile(src_file), ImageCms.getOpenProfile(dst_file), lab_profile()
    ys, yd = black_y(src, RELATIVE), black_y(dst, RELATIVE)
    rgb = Image.frombytes("RGB", (w, h), open(raw, "rb").read())
    to_lab = ImageCms.buildTransform(src, lab, "RGB", "LAB", renderingIntent=RELATIVE)
    lab8 = np.asarray(ImageCms.applyTransform(rgb, to_lab)).astype(np.float64)
    lab_f = np.stack([lab8[..., 0] * 100 / 255, lab8[..., 1] - 128, lab8[..., 2] - 128], axis=-1)
    scaled = scale_lab(lab_f, ys, yd)
    enc = np.stack([scaled[..., 0] * 255 / 100, scaled[..., 1] + 128, scaled[..., 2] + 128], axis=-1)
    enc = np.clip(np.floor(enc + 0.5), 0, 255).astype(np.uint8)
    from_lab = ImageCms.buildTransform(lab, dst, "LAB", "CMYK", renderingIntent=RELATIVE)
    cmyk = ImageCms.applyTransform(Image.fromarray(enc, "LAB"), from_lab)
    open(out, "wb").write(cmyk.tobytes())
    print(json.dumps({"ys": ys, "yd": yd}))


def plain(src_file, dst_file, raw, w, h, out, intent, flag):
    src, dst = ImageCms.getOpenProfile(src_file), ImageCms.getOpenProfile(dst_file)
    flags = ImageCms.FLAGS["BLACKPOINTCOMPENSATION"] if flag else 0
    t = ImageCms.buildTransform(src, dst, "RGB", "CMYK", renderingIntent=intent, flags=flags)
    rgb = Image.frombytes("RGB", (w, h), open(raw, "rb").read())
    open(out, "wb").write(ImageCms.applyTransform(rgb, t).tobytes())


def describe(files):
    out = []
    for f in files:
        p = ImageCms.getOpenProfile(f).profile
        out.append({"file": f, "name": p.profile_description, "space": p.xcolor_space, "cls": p.device_class})
    print(json.dumps(out))


def main(argv):
    cmd = argv[1]
    if cmd == "describe":
        describe(argv[2:])
    elif cmd == "bpc":
        bpc(argv[2], argv[3], argv[4], int(argv[5]), int(argv[6]), argv[7])
    elif cmd == "plain":
        plain(argv[2], argv[3], argv[4], int(argv[5]), int(argv[6]), argv[7], int(argv[8]), argv[9] == "1")
    elif cmd == "tiff":
        Image.frombytes("RGB", (int(argv[3]), int(argv[4])), open(argv[2], "rb").read()).save(argv[5])
    elif cmd == "raw":
        im = Image.open(argv[2])
        im.load()
        if im.mode != "CMYK":
            raise SystemExit("not CMYK: " + im.mode)
        open(argv[3], "wb").write(im.tobytes())
    else:
        raise SystemExit("unknown command " + cmd)


if __name__ == "__main__":
    main(sys.argv)
