"""Independent colour computations for the colour tests, with PIL's ImageCms.

  describe FILE...                      JSON list of {"file", "name", "space", "cls"} per profile file
  bpc SRC DST IN W H OUT                relative conversion with black-point scaling in XYZ between
                                        the two Lab legs (the black points measured through Lab), with
                                        8-bit ImageCms transforms
  bpcf SRC DST IN W H OUT               the same with double-precision LittleCMS transforms (ctypes)
  plain SRC DST IN W H OUT INTENT BPC   one ImageCms transform (BPC 1: LittleCMS's own compensation)
  tiff IN W H OUT                       an RGB TIFF of raw RGB bytes
  raw FILE OUT                          the CMYK (ink) bytes of a TIFF or JPEG file
IN and OUT are raw 8-bit RGB and CMYK bytes, rows from the top.
"""
import ctypes
import json
import sys

import numpy as np
from PIL import Image, ImageCms

RELATIVE = 1
# Full pipelines, no precalculated grid: the Lab legs as exact as 8-bit samples allow.
EXACT = ImageCms.FLAGS["NOTPRECALC"]


def lab_profile():
    return ImageCms.createProfile("LAB")


def black_y(profile, intent):
    """Luminance of the profile's black: Lab black into the profile and back to Lab (relative)."""
    lab = lab_profile()
    mode = "CMYK" if profile.profile.xcolor_space.strip() == "CMYK" else "RGB"
    forward = ImageCms.buildTransform(lab, profile, "LAB", mode, renderingIntent=intent, flags=EXACT)
    back = ImageCms.buildTransform(profile, lab, mode, "LAB", renderingIntent=RELATIVE, flags=EXACT)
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
    to_lab = ImageCms.buildTransform(src, lab, "RGB", "LAB", renderingIntent=RELATIVE, flags=EXACT)
    # PIL holds a LAB picture's a* and b* as signed bytes: its array shows a* and b* themselves.
    lab8 = np.asarray(ImageCms.applyTransform(rgb, to_lab))
    lab_f = np.stack([lab8[..., 0].astype(np.float64) * 100 / 255, lab8[..., 1].astype(np.int8), lab8[..., 2].astype(np.int8)],
                     axis=-1).astype(np.float64)
    scaled = scale_lab(lab_f, ys, yd)
    L = np.clip(np.floor(scaled[..., 0] * 255 / 100 + 0.5), 0, 255).astype(np.uint8)
    ab = np.clip(np.floor(scaled[..., 1:] + 0.5), -128, 127).astype(np.int8).view(np.uint8)
    enc = np.concatenate([L[..., None], ab], axis=-1)
    from_lab = ImageCms.buildTransform(lab, dst, "LAB", "CMYK", renderingIntent=RELATIVE, flags=EXACT)
    cmyk = ImageCms.applyTransform(Image.fromarray(enc, "LAB"), from_lab)
    open(out, "wb").write(cmyk.tobytes())
    print(json.dumps({"ys": ys, "yd": yd}))


# ---- double-precision legs through LittleCMS itself

def _fmt(space, channels):
    return (1 << 22) | (space << 16) | (channels << 3)


RGB_DBL, LAB_DBL, CMYK_DBL = _fmt(4, 3), _fmt(10, 3), _fmt(6, 4)


class Lcms:
    def __init__(self):
        self.lib = lib = ctypes.CDLL("liblcms2.so.2")
        lib.cmsOpenProfileFromFile.restype = ctypes.c_void_p
        lib.cmsOpenProfileFromFile.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
        lib.cmsCreateLab4Profile.restype = ctypes.c_void_p
        lib.cmsCreateLab4Profile.argtypes = [ctypes.c_void_p]
        lib.cmsCreateTransform.restype = ctypes.c_void_p
        lib.cmsCreateTransform.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_void_p, ctypes.c_uint32,
                                           ctypes.c_uint32, ctypes.c_uint32]
        lib.cmsDoTransform.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint32]
        lib.cmsDeleteTransform.argtypes = [ctypes.c_void_p]
        self.lab = lib.cmsCreateLab4Profile(None)

    def open(self, path):
        return self.lib.cmsOpenProfileFromFile(path.encode(), b"r")

    def apply(self, src, fin, dst, fout, intent, pixels, out_channels):
        pixels = np.ascontiguousarray(pixels, dtype=np.float64)
        n = pixels.size // (3 if fin != CMYK_DBL else 4)
        out = np.zeros(n * out_channels, dtype=np.float64)
        t = self.lib.cmsCreateTransform(src, fin, dst, fout, intent, 0x40)
        self.lib.cmsDoTransform(t, pixels.ctypes.data, out.ctypes.data, n)
        self.lib.cmsDeleteTransform(t)
        return out.reshape(n, out_channels)

    def black_y(self, profile, fmt, channels):
        ink = self.apply(self.lab, LAB_DBL, profile, fmt, RELATIVE, np.zeros(3), channels)
        L = self.apply(profile, fmt, self.lab, LAB_DBL, RELATIVE, ink, 3)[0, 0]
        y = ((L + 16) / 116) ** 3 if L > 8 else L / 903.3
        return min(max(y, 0.0), 0.5)


def bpc_float(src_file, dst_file, raw, w, h, out):
    cms = Lcms()
    src, dst = cms.open(src_file), cms.open(dst_file)
    ys, yd = cms.black_y(src, RGB_DBL, 3), cms.black_y(dst, CMYK_DBL, 4)
    rgb = np.frombuffer(open(raw, "rb").read(), np.uint8).reshape(-1, 3) / 255.0
    lab = cms.apply(src, RGB_DBL, cms.lab, LAB_DBL, RELATIVE, rgb, 3)
    cmyk = cms.apply(cms.lab, LAB_DBL, dst, CMYK_DBL, RELATIVE, scale_lab(lab, ys, yd), 4) / 100.0
    open(out, "wb").write(np.clip(np.floor(cmyk * 255 + 0.5), 0, 255).astype(np.uint8).tobytes())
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
    elif cmd == "bpcf":
        bpc_float(argv[2], argv[3], argv[4], int(argv[5]), int(argv[6]), argv[7])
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
