#!/usr/bin/python3
"""Reference Canny edge maps (numpy) for the engine's edge preprocessing.

Fused multiply-adds are emulated as one float64 operation rounded to float32 (products of two
float32 values are exact in float64). Writes tests/data/canny/reference.txt: per case a line
"case NAME W H C HIGH LOW WEAK STRONG INVERT", the input bytes and the expected output bytes.
Run with Debian's /usr/bin/python3 from the repository root.
"""
import numpy as np

f32 = np.float32


def fma(a, b, c):
    return (np.asarray(a, np.float64) * np.asarray(b, np.float64) + np.asarray(c, np.float64)).astype(f32)


def gauss_kernel():
    k = np.zeros((5, 5), f32)  # [j, i]
    table = {(0, 0): 0.081201501, (1, 0): 0.062917963, (1, 1): 0.048751190,
             (2, 0): 0.029268902, (2, 1): 0.022678638, (2, 2): 0.010549911}
    for j in range(5):
        for i in range(5):
            a, b = sorted((abs(i - 2), abs(j - 2)), reverse=True)
            k[j, i] = f32(table[(a, b)])
    return k


SOBEL_X = np.array([[-1, 0, 1], [-2, 0, 2], [-1, 0, 1]], f32)
SOBEL_Y = np.array([[1, 2, 1], [0, 0, 0], [-1, -2, -1]], f32)


def correlate(img, k, p):
    """img[y, x]; out(x, y) = sum_j sum_i img(y - p + j, x - p + i) * k[j, i], zero outside."""
    h, w = img.shape
    kh, kw = k.shape
    padded = np.zeros((h + 2 * p + kh, w + 2 * p + kw), f32)
    padded[p:p + h, p:p + w] = img
    acc = np.zeros((h, w), f32)
    for j in range(kh):
        for i in range(kw):
            if k[j, i] == 0:
                # fma(x, 0, acc) == acc for finite x
                continue
            acc = fma(padded[j:j + h, i:i + w], k[j, i], acc)
    return acc


def canny(pix, high_ratio, low_ratio, weak, strong, invert):
    h, w, c = pix.shape
    v = pix.astype(f32) / f32(255)
    if c >= 3:
        grey = fma(f32(0.114), v[:, :, 2], fma(f32(0.2989), v[:, :, 0], (f32(0.587) * v[:, :, 1]).astype(f32)))
    else:
        grey = v[:, :, 0]
    grey = correlate(grey, gauss_kernel(), 2)
    gx = correlate(grey, SOBEL_X, 1)
    gy = correlate(grey, SOBEL_Y, 1)
    mag = np.sqrt((gx * gx + gy * gy).astype(f32)).astype(f32)
    mx = mag.max()
    if np.isfinite(mx) and mx != 0:
        mag = (mag * (f32(1) / mx)).astype(f32)
    ang = np.arctan2(gy, gx).astype(f32)

    e = np.zeros((h, w), f32)
    if w > 2 and h > 2:
        for y in range(1, h - 1):
            for x in range(1, w - 1):
                a = f32(f32(ang[y, x] * f32(180)) / f32(3.1415927))
                if a < 0:
                    a = f32(a + f32(180))
                if (0 <= a < 22.5) or (157.5 <= a <= 180):
                    q, r = mag[y, x + 1], mag[y, x - 1]
                elif 22.5 <= a < 67.5:
                    q, r = mag[y - 1, x + 1], mag[y + 1, x - 1]
                elif 67.5 <= a < 112.5:
                    q, r = mag[y + 1, x], mag[y - 1, x]
                elif 112.5 <= a < 157.5:
                    q, r = mag[y - 1, x - 1], mag[y + 1, x + 1]
                else:
                    q = r = f32(1)
                m = mag[y, x]
                e[y, x] = m if (m >= q and m >= r) else f32(0)

    high = f32(e.max() * f32(high_ratio))
    low = f32(high * f32(low_ratio))
    strong_mask = e >= high
    weak_mask = (e >= low) & ~strong_mask
    e[strong_mask] = f32(strong)
    e[weak_mask] = f32(weak)
    yy, xx = np.mgrid[0:h, 0:w]
    e[(yy < 3) | (yy > h - 3) | (xx < 3) | (xx > w - 3)] = 0

    if w > 2 and h > 2:
        for y in range(1, h - 1):
            for x in range(1, w - 1):
                if e[y, x] == f32(weak):
                    n = [e[y - 1, x + 1], e[y, x + 1], e[y - 1, x], e[y + 1, x], e[y - 1, x - 1], e[y, x - 1]]
                    e[y, x] = f32(strong) if any(t == f32(strong) for t in n) else f32(0)

    out = pix.copy()
    val = (f32(1) - e) if invert else e
    b = np.where(val <= 0, 0, np.where(val >= 1, 255,
                 np.floor(fma(val, f32(255), f32(0.5))))).astype(np.uint8)
    n = c - 1 if c in (2, 4) else c
    for ch in range(n):
        out[:, :, ch] = b
    return out


def square(w, h, c):
    pix = np.zeros((h, w, c), np.uint8)
    pix[:, :, 0:min(c, 3)] = np.array([30, 60, 90][:min(c, 3)], np.uint8)
    pix[5:14, 6:16, 0:min(c, 3)] = np.array([220, 200, 180][:min(c, 3)], np.uint8)
    if c in (2, 4):
        pix[:, :, c - 1] = (np.arange(w)[None, :] * 7 + np.arange(h)[:, None] * 3) % 256
    return pix


def noisy_disc(w, h):
    rng = np.random.default_rng(7)
    yy, xx = np.mgrid[0:h, 0:w]
    r = np.hypot(xx - w / 2 + 0.3, yy - h / 2 - 0.2)
    base = np.clip(200 - 9 * r, 20, 200)
    pix = np.stack([base, base * 0.8, base * 0.6], axis=2) + rng.integers(0, 25, (h, w, 3))
    return np.clip(pix, 0, 255).astype(np.uint8)


def main():
    cases = [
        ("square_rgb", square(24, 20, 3), 0.08, 0.08, 0.8, 1.0, False),
        ("square_rgba_inverted", square(24, 20, 4), 0.08, 0.08, 0.8, 1.0, True),
        ("square_grey_alpha", square(24, 20, 2), 0.08, 0.08, 0.8, 1.0, False),
        ("noisy_disc", noisy_disc(32, 28), 0.3, 0.5, 0.8, 1.0, False),
    ]
    with open("tests/data/canny/reference.txt", "w") as f:
        for name, pix, hi, lo, weak, strong, inv in cases:
            h, w, c = pix.shape
            out = canny(pix, hi, lo, weak, strong, inv)
            f.write(f"case {name} {w} {h} {c} {hi} {lo} {weak} {strong} {int(inv)}\n")
            f.write(" ".join(str(int(b)) for b in pix.reshape(-1)) + "\n")
            f.write(" ".join(str(int(b)) for b in out.reshape(-1)) + "\n")


if __name__ == "__main__":
    main()
