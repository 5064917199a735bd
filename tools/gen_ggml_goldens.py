#!/usr/bin/python3
"""Golden values for the tensor library's tests, computed independently with numpy.

Writes tests/data/ggml/ops_golden.txt (light operations) and tests/data/ggml/quant_golden.txt
(quantised blocks decoded from the published layouts, plus reference-quantiser output).
Inputs come from the same 64-bit LCG the C++ tests use, so only results are stored.

Run with Debian's /usr/bin/python3 (needs python3-numpy).
"""
import math
import os
import sys

import numpy as np

OUT_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "ggml")
F = np.float32


def lcg(seed, n):
    """Values in [-1, 1) exactly representable as float32 (same as the C++ helper)."""
    s = seed & 0xFFFFFFFFFFFFFFFF
    out = np.empty(n, dtype=np.float32)
    for i in range(n):
        s = (s * 6364136223846793005 + 1442695040888963407) & 0xFFFFFFFFFFFFFFFF
        out[i] = F((s >> 40) / 16777216.0 * 2.0 - 1.0)
    return out


def tensor(seed, ne, scale=1.0, offset=0.0):
    """ggml shape ne (dim 0 fastest) -> numpy array indexed [i3, i2, i1, i0]."""
    ne = list(ne) + [1] * (4 - len(ne))
    n = ne[0] * ne[1] * ne[2] * ne[3]
    v = lcg(seed, n) * F(scale) + F(offset)
    return v.astype(np.float32).reshape(ne[::-1])


def flat(a):
    return np.asarray(a, dtype=np.float32).reshape(-1)


cases = []


def case(name, values):
    cases.append((name, flat(values)))


def silu(x):
    return x / (F(1) + np.exp(-x))


def sigmoid(x):
    return F(1) / (F(1) + np.exp(-x))


def gelu_tanh(x):
    x64 = x.astype(np.float64)
    return (0.5 * x64 * (1.0 + np.tanh(0.7978845608028654 * x64 * (1.0 + 0.044715 * x64 * x64)))).astype(np.float32)


def gelu_erf(x):
    v = np.vectorize(lambda t: 0.5 * t * (1.0 + math.erf(t / math.sqrt(2.0))))
    return v(x.astype(np.float64)).astype(np.float32)


def gelu_quick(x):
    return x * sigmoid(F(1.702) * x)


def ggml_permute(a, axes):
    """ggml permute: source dim k moves to position axes[k]."""
    np_axes = [0] * 4
    for k in range(4):
        np_axes[3 - axes[k]] = 3 - k
    return np.transpose(a, np_axes)


def build_ops():
    a = tensor(1, [5, 4, 3, 2]); b = tensor(2, [5, 1, 3, 1])
    case("add_bcast", a + b)
    a = tensor(3, [5, 4, 3, 2]); b = tensor(4, [1, 4, 1, 2])
    case("mul_bcast", a * b)
    a = tensor(5, [7, 3]); b = tensor(6, [7, 1])
    case("sub_bcast", a - b)
    a = tensor(7, [6, 2, 2]); b = tensor(8, [6, 2, 1], 1.0, 3.0)
    case("div_bcast", a / b)
    a = tensor(9, [4, 5, 3]); b = tensor(10, [5, 4, 3])
    case("add_permuted", ggml_permute(a, [1, 0, 2, 3]) + b)
    a = tensor(11, [3, 4, 5, 2])
    case("cont_permute", ggml_permute(a, [1, 2, 0, 3]))
    a = tensor(12, [9, 3])
    case("scale_bias", a * F(0.5) + F(0.25))
    x = tensor(13, [17])
    case("sqr", x * x)
    case("sqrt", np.sqrt(np.abs(x) + F(0.1)))
    case("log", np.log(np.abs(x) + F(0.5)))
    case("sin", np.sin(x * F(3)))
    case("cos", np.cos(x * F(3)))

    x = tensor(20, [33, 2], 4.0)
    case("silu", silu(x))
    case("gelu", gelu_tanh(x))
    case("gelu_quick", gelu_quick(x))
    case("gelu_erf", gelu_erf(x))
    case("sigmoid", sigmoid(x))
    case("tanh", np.tanh(x))
    case("relu", np.maximum(x, F(0)))
    case("exp", np.exp(x))
    case("leaky_relu", np.maximum(x, F(0)) + F(0.2) * np.minimum(x, F(0)))

    a = tensor(21, [8, 3])
    case("swiglu", silu(a[..., :4]) * a[..., 4:])
    case("swiglu_swapped", silu(a[..., 4:]) * a[..., :4])
    case("geglu", gelu_tanh(a[..., :4]) * a[..., 4:])
    a = tensor(22, [4, 3]); b = tensor(23, [4, 3])
    case("swiglu_split", silu(a) * b)
    a = tensor(22, [4, 3], 10.0); b = tensor(23, [4, 3], 10.0)
    xo = np.minimum(a, F(7)); go = np.clip(b, F(-7), F(7))
    case("swiglu_oai", xo * sigmoid(F(1.702) * xo) * (go + F(1)))

    a = tensor(24, [5, 3, 2])
    case("sum", [a.astype(np.float64).sum()])
    case("sum_rows", a.astype(np.float64).sum(axis=-1, keepdims=True))
    case("mean", a.astype(np.float64).mean(axis=-1, keepdims=True))
    a = np.round(tensor(25, [6, 4]) * F(2))  # many ties
    rows = a.reshape(4, 6)
    case("argmax", [5 - int(np.argmax(r[::-1])) for r in rows])
    a = tensor(26, [7, 3])
    order = np.argsort(-a.reshape(3, 7), axis=-1, kind="stable")
    case("argsort_desc", order)
    case("argsort_top_k", order[:, :3])
    x = tensor(27, [10])
    case("clamp", np.clip(x, F(-0.3), F(0.4)))

    for d in range(4):
        ne_a = [2, 3, 2, 2]
        ne_b = list(ne_a); ne_b[d] = 1
        a = tensor(28, ne_a); b = tensor(29, ne_b)
        case("concat_%d" % d, np.concatenate([a, b], axis=3 - d))
    a = tensor(30, [2, 1, 3, 1])
    case("repeat_4d", np.tile(a, (2, 1, 3, 2)))  # ggml [2,1,3,1] -> [4,3,3,2]
    a = tensor(31, [3, 2, 2, 1])
    pads = [(1, 2), (0, 1), (1, 0), (0, 1)]  # per ggml dim
    np_pads = [pads[3 - i] for i in range(4)]
    case("pad_ext", np.pad(a, np_pads, mode="constant"))
    case("pad_ext_circular", np.pad(a, np_pads, mode="wrap"))
    a = tensor(32, [5, 4, 3])
    shifts = [2, -1, 1, 0]
    r = a
    for dim, s in enumerate(shifts):
        r = np.roll(r, s, axis=3 - dim)
    case("roll", r)

    t = np.array([0.0, 1.5, 999.0, 0.25], dtype=np.float32)
    for dim in (8, 7):
        half = dim // 2
        out = np.zeros((len(t), dim), dtype=np.float32)
        for n in range(len(t)):
            for j in range(half):
                freq = np.exp(F(-np.log(F(10000))) * F(j) / F(half)).astype(np.float32)
                arg = F(t[n] * freq)
                out[n, j] = math.cos(float(arg))
                out[n, j + half] = math.sin(float(arg))
        case("timestep_embedding_%d" % dim, out)

    a = tensor(33, [4, 5, 2])
    idx = [[4, 0, 2], [1, 1, 3]]
    rows = np.stack([a[0, k][idx[k]] for k in range(2)])
    case("get_rows", rows)
    case("get_rows_f16", rows.astype(np.float16).astype(np.float32))
    case("arange", np.arange(0.5, 3.0, 0.75, dtype=np.float32)[:4])
    x = tensor(34, [10], 100.0)
    case("cpy_f16", x.astype(np.float16).astype(np.float32))


# ---------------------------------------------------------------------------------------------
# Quantised blocks

KV_IQ4NL = [-127, -104, -83, -65, -49, -35, -22, -10, 1, 13, 25, 38, 53, 69, 89, 113]
KV_MXFP4 = [0, 1, 2, 3, 4, 6, 8, 12, 0, -1, -2, -3, -4, -6, -8, -12]


def half(b, off):
    return F(np.frombuffer(bytes(b[off:off + 2]), dtype=np.float16)[0])


def put_half(b, off, v):
    b[off:off + 2] = np.float16(v).tobytes()


def dec_q4_0(b):
    d = half(b, 0); qs = b[2:18]; y = [F(0)] * 32
    for j in range(16):
        y[j] = F((qs[j] & 0xF) - 8) * d
        y[j + 16] = F((qs[j] >> 4) - 8) * d
    return y


def dec_q4_1(b):
    d = half(b, 0); m = half(b, 2); qs = b[4:20]; y = [F(0)] * 32
    for j in range(16):
        y[j] = F(qs[j] & 0xF) * d + m
        y[j + 16] = F(qs[j] >> 4) * d + m
    return y


def dec_q5(b, with_min):
    d = half(b, 0)
    m = half(b, 2) if with_min else F(0)
    o = 4 if with_min else 2
    h = int.from_bytes(bytes(b[o:o + 4]), "little"); qs = b[o + 4:o + 20]; y = [F(0)] * 32
    for j in range(16):
        lo = (qs[j] & 0xF) | (((h >> j) & 1) << 4)
        hi = (qs[j] >> 4) | (((h >> (j + 16)) & 1) << 4)
        if with_min:
            y[j] = F(lo) * d + m; y[j + 16] = F(hi) * d + m
        else:
            y[j] = F(lo - 16) * d; y[j + 16] = F(hi - 16) * d
    return y


def dec_q8_0(b):
    d = half(b, 0)
    return [F(int(np.int8(np.uint8(b[2 + j])))) * d for j in range(32)]


def dec_q2_K(b):
    scales = b[0:16]; qs = b[16:80]; d = half(b, 80); dmin = half(b, 82); y = []
    for e in range(256):
        h, j, sub, l = e // 128, (e % 128) // 32, (e % 32) // 16, e % 16
        q = (qs[32 * h + 16 * sub + l] >> (2 * j)) & 3
        sc = scales[8 * h + 2 * j + sub]
        y.append(F(F(d * F(sc & 0xF)) * F(q)) - F(dmin * F(sc >> 4)))
    return y


def dec_q3_K(b):
    hmask = b[0:32]; qs = b[32:96]; scales = b[96:108]; d = half(b, 108)

    def sc(s):
        low4 = scales[s] & 0xF if s < 8 else scales[s - 8] >> 4
        high2 = (scales[8 + s % 4] >> (2 * (s // 4))) & 3
        return (low4 | (high2 << 4)) - 32
    y = []
    for e in range(256):
        h, j, sub, l = e // 128, (e % 128) // 32, (e % 32) // 16, e % 16
        low2 = (qs[32 * h + 16 * sub + l] >> (2 * j)) & 3
        hbit = (hmask[16 * sub + l] >> (4 * h + j)) & 1
        q = low2 - (0 if hbit else 4)
        y.append(F(F(d * F(sc(8 * h + 2 * j + sub))) * F(q)))
    return y


def scale_min_k4(s, q):
    if s < 4:
        return q[s] & 63, q[s + 4] & 63
    return (q[s + 4] & 0xF) | ((q[s - 4] >> 6) << 4), (q[s + 4] >> 4) | ((q[s] >> 6) << 4)


def dec_q45_K(b, five):
    d = half(b, 0); dmin = half(b, 2); scales = b[4:16]
    qh = b[16:48] if five else None
    qs = b[48:176] if five else b[16:144]
    y = []
    for e in range(256):
        c, w = e // 64, e % 64
        byte = qs[32 * c + w % 32]
        q = byte & 0xF if w < 32 else byte >> 4
        s = 2 * c if w < 32 else 2 * c + 1
        if five:
            q += 16 * ((qh[w % 32] >> s) & 1)
        sc, mn = scale_min_k4(s, scales)
        y.append(F(F(d * F(sc)) * F(q)) - F(dmin * F(mn)))
    return y


def dec_q6_K(b):
    ql = b[0:128]; qh = b[128:192]; scales = b[192:208]; d = half(b, 208); y = []
    for e in range(256):
        h, r = e // 128, e % 128
        g, l = r // 32, r % 32
        byte = ql[64 * h + l + 32 * (g & 1)]
        low4 = byte & 0xF if g < 2 else byte >> 4
        high2 = (qh[32 * h + l] >> (2 * g)) & 3
        q = (low4 | (high2 << 4)) - 32
        sc = int(np.int8(np.uint8(scales[8 * h + l // 16 + 2 * g])))
        y.append(F(F(d * F(sc)) * F(q)))
    return y


def dec_iq4_nl(b):
    d = half(b, 0); qs = b[2:18]; y = [F(0)] * 32
    for j in range(16):
        y[j] = d * F(KV_IQ4NL[qs[j] & 0xF]); y[j + 16] = d * F(KV_IQ4NL[qs[j] >> 4])
    return y


def dec_iq4_xs(b):
    d = half(b, 0); sh = int.from_bytes(bytes(b[2:4]), "little"); sl = b[4:8]; qs = b[8:136]; y = [F(0)] * 256
    for j in range(8):
        ls = ((sl[j // 2] >> (4 * (j % 2))) & 0xF) | (((sh >> (2 * j)) & 3) << 4)
        dl = F(d * F(ls - 32))
        for l in range(16):
            y[32 * j + l] = dl * F(KV_IQ4NL[qs[16 * j + l] & 0xF])
            y[32 * j + l + 16] = dl * F(KV_IQ4NL[qs[16 * j + l] >> 4])
    return y


def dec_mxfp4(b):
    s = F(2.0 ** (b[0] - 128)); qs = b[1:17]; y = [F(0)] * 32
    for j in range(16):
        y[j] = F(KV_MXFP4[qs[j] & 0xF]) * s; y[j + 16] = F(KV_MXFP4[qs[j] >> 4]) * s
    return y


def ue4m3(v):
    if v in (0x00, 0x7F):
        return F(0)
    e, m = (v >> 3) & 0xF, v & 7
    if e == 0:
        return F(m * 2.0 ** -9)
    return F((1.0 + m / 8.0) * 2.0 ** (e - 7))


def dec_nvfp4(b):
    y = [F(0)] * 64
    for s in range(4):
        sc = F(F(0.5) * ue4m3(b[s]))
        for j in range(8):
            q = b[4 + 8 * s + j]
            y[16 * s + j] = F(KV_MXFP4[q & 0xF]) * sc
            y[16 * s + j + 8] = F(KV_MXFP4[q >> 4]) * sc
    return y


def dec_q1_0(b):
    d = half(b, 0)
    return [d if (b[2 + e // 8] >> (e % 8)) & 1 else -d for e in range(128)]


def dec_q2_0(b):
    d = half(b, 0)
    return [F((((b[2 + e // 4] >> (2 * (e % 4))) & 3) - 1)) * d for e in range(64)]


# name: (block bytes, half-float offsets, decoder, elements)
QTYPES = {
    "q4_0": (18, [0], dec_q4_0, 32),
    "q4_1": (20, [0, 2], dec_q4_1, 32),
    "q5_0": (22, [0], lambda b: dec_q5(b, False), 32),
    "q5_1": (24, [0, 2], lambda b: dec_q5(b, True), 32),
    "q8_0": (34, [0], dec_q8_0, 32),
    "q2_K": (84, [80, 82], dec_q2_K, 256),
    "q3_K": (110, [108], dec_q3_K, 256),
    "q4_K": (144, [0, 2], lambda b: dec_q45_K(b, False), 256),
    "q5_K": (176, [0, 2], lambda b: dec_q45_K(b, True), 256),
    "q6_K": (210, [208], dec_q6_K, 256),
    "iq4_nl": (18, [0], dec_iq4_nl, 32),
    "iq4_xs": (136, [0], dec_iq4_xs, 256),
    "mxfp4": (17, [], dec_mxfp4, 32),
    "nvfp4": (36, [], dec_nvfp4, 64),
    "q1_0": (18, [0], dec_q1_0, 128),
    "q2_0": (18, [0], dec_q2_0, 64),
}


def random_block(rng, name):
    size, halves, _, _ = QTYPES[name]
    b = bytearray(rng.integers(0, 256, size=size, dtype=np.uint8).tobytes())
    for off in halves:
        put_half(b, off, rng.uniform(-2.0, 2.0))
    if name == "mxfp4":
        b[0] = int(rng.integers(110, 140))
    return b


# Reference quantisers of the simple formats (bit-exact rules).
def enc_q8_0(x):
    amax = F(np.max(np.abs(x)))
    d = F(amax / F(127)); idd = F(F(1) / d) if d != 0 else F(0)
    b = bytearray(34); put_half(b, 0, d)
    for j in range(32):
        v = float(F(x[j] * idd))
        q = int(math.floor(abs(v) + 0.5)) * (1 if v >= 0 else -1)
        b[2 + j] = q & 0xFF
    return b


def vmax_signed(x):
    amax = F(0); vmax = F(0)
    for v in x:
        if amax < abs(v):
            amax = F(abs(v)); vmax = v
    return vmax


def trunc_i8(v):
    return int(math.trunc(float(v)))


def enc_q4_0(x):
    d = F(vmax_signed(x) / F(-8)); idd = F(F(1) / d) if d != 0 else F(0)
    b = bytearray(18); put_half(b, 0, d)
    for j in range(16):
        q0 = min(15, trunc_i8(F(F(x[j] * idd) + F(8.5))))
        q1 = min(15, trunc_i8(F(F(x[j + 16] * idd) + F(8.5))))
        b[2 + j] = q0 | (q1 << 4)
    return b


def enc_q4_1(x):
    mn = F(np.min(x)); mx = F(np.max(x))
    d = F(F(mx - mn) / F(15)); idd = F(F(1) / d) if d != 0 else F(0)
    b = bytearray(20); put_half(b, 0, d); put_half(b, 2, mn)
    for j in range(16):
        q0 = min(15, trunc_i8(F(F(F(x[j] - mn) * idd) + F(0.5))))
        q1 = min(15, trunc_i8(F(F(F(x[j + 16] - mn) * idd) + F(0.5))))
        b[4 + j] = q0 | (q1 << 4)
    return b


def enc_q5_0(x):
    d = F(vmax_signed(x) / F(-16)); idd = F(F(1) / d) if d != 0 else F(0)
    b = bytearray(22); put_half(b, 0, d); qh = 0
    for j in range(16):
        q0 = min(31, trunc_i8(F(F(x[j] * idd) + F(16.5))))
        q1 = min(31, trunc_i8(F(F(x[j + 16] * idd) + F(16.5))))
        b[6 + j] = (q0 & 0xF) | ((q1 & 0xF) << 4)
        qh |= ((q0 >> 4) & 1) << j
        qh |= ((q1 >> 4) & 1) << (j + 16)
    b[2:6] = qh.to_bytes(4, "little")
    return b


def enc_q5_1(x):
    mn = F(np.min(x)); mx = F(np.max(x))
    d = F(F(mx - mn) / F(31)); idd = F(F(1) / d) if d != 0 else F(0)
    b = bytearray(24); put_half(b, 0, d); put_half(b, 2, mn); qh = 0
    for j in range(16):
        q0 = trunc_i8(F(F(F(x[j] - mn) * idd) + F(0.5))) & 0xFF
        q1 = trunc_i8(F(F(F(x[j + 16] - mn) * idd) + F(0.5))) & 0xFF
        b[8 + j] = (q0 & 0xF) | ((q1 & 0xF) << 4)
        qh |= ((q0 >> 4) & 1) << j
        qh |= ((q1 >> 4) & 1) << (j + 16)
    b[4:8] = qh.to_bytes(4, "little")
    return b


def enc_mxfp4(x):
    amax = F(np.max(np.abs(x)))
    e = int(math.floor(math.log2(float(amax)))) - 2 + 127 if amax > 0 else 0
    e = max(0, min(254, e))
    s = F(2.0 ** (e - 128)); ids = F(F(1) / s)
    b = bytearray(17); b[0] = e
    table = np.array(KV_MXFP4, dtype=np.float32)
    for j in range(16):
        i0 = int(np.argmin(np.abs(F(x[j] * ids) - table)))
        i1 = int(np.argmin(np.abs(F(x[j + 16] * ids) - table)))
        b[1 + j] = i0 | (i1 << 4)
    return b


ENCODERS = {"q8_0": enc_q8_0, "q4_0": enc_q4_0, "q4_1": enc_q4_1, "q5_0": enc_q5_0, "q5_1": enc_q5_1, "mxfp4": enc_mxfp4}


def fmt(v):
    return repr(float(F(v)))


def main():
    os.makedirs(OUT_DIR, exist_ok=True)
    build_ops()
    with open(os.path.join(OUT_DIR, "ops_golden.txt"), "w") as f:
        for name, vals in cases:
            f.write("%s %d %s\n" % (name, len(vals), " ".join(fmt(v) for v in vals)))

    rng = np.random.default_rng(1234)
    with open(os.path.join(OUT_DIR, "quant_golden.txt"), "w") as f:
        for name, (size, _, dec, n) in QTYPES.items():
            blocks = [random_block(rng, name) for _ in range(3)]
            raw = b"".join(bytes(b) for b in blocks)
            vals = [v for b in blocks for v in dec(b)]
            f.write("decode %s %d %s %s\n" % (name, len(vals), raw.hex(), " ".join(fmt(v) for v in vals)))
        for name, enc in ENCODERS.items():
            # input row from the shared LCG; the largest magnitude is set away from powers of two
            x = lcg(4242 + len(name), 64)
            x[5] = F(0.9375)
            raw = b"".join(bytes(enc(x[i * 32:(i + 1) * 32])) for i in range(2))
            f.write("encode %s 64 %s\n" % (name, raw.hex()))
    print("wrote", OUT_DIR, file=sys.stderr)


if __name__ == "__main__":
    main()
