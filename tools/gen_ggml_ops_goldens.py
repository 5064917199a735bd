#!/usr/bin/python3
"""Golden values for the tensor library's heavy operations.

Inputs come from a tiny shared generator (the tests reproduce it exactly): a 32-bit LCG whose values
u/2^23 - 1 are exact in float32, filled in ggml order (dimension 0 fastest). References are PyTorch
(convolutions, norms, softmax, attention, interpolation) and NumPy (rotary embeddings, ALiBi).
Output: tests/data/ggml_ops/goldens.txt, one record per case:
    case <op> key=value ...
    <n> v0 v1 ...        (result in ggml order)
Run with Debian's python: /usr/bin/python3 tools/gen_ggml_ops_goldens.py
"""
import math
import os
import sys

import numpy as np
import torch
import torch.nn.functional as F

torch.set_default_dtype(torch.float64)


def lcg(seed, n):
    s = seed & 0xFFFFFFFF
    out = np.empty(n, dtype=np.float64)
    for i in range(n):
        s = (s * 1664525 + 1013904223) & 0xFFFFFFFF
        out[i] = (s >> 8) / 8388608.0 - 1.0
    return out


def gen(seed, ne):
    """Array in numpy order (ne3, ne2, ne1, ne0) for the ggml shape ne = [ne0, ne1, ne2, ne3]."""
    ne = list(ne) + [1] * (4 - len(ne))
    n = ne[0] * ne[1] * ne[2] * ne[3]
    return lcg(seed, n).reshape(ne[3], ne[2], ne[1], ne[0])


def f16(a):
    return a.astype(np.float16).astype(np.float64)


records = []


def emit(op, params, result):
    flat = np.asarray(result, dtype=np.float64).reshape(-1)
    head = "case " + op + " " + " ".join(f"{k}={v}" for k, v in params.items())
    body = f"{flat.size} " + " ".join(f"{float(np.float32(x)):.9g}" for x in flat)
    records.append(head + "\n" + body)


# ---------------------------------------------------------------- convolutions
def conv2d_cases():
    cases = [
        dict(name="c2a", N=2, IC=3, H=7, W=6, OC=4, KH=3, KW=3, s0=1, s1=1, p0=1, p1=1, d0=1, d1=1),
        dict(name="c2b", N=1, IC=2, H=9, W=8, OC=3, KH=2, KW=3, s0=2, s1=1, p0=0, p1=2, d0=2, d1=1),
        dict(name="c2c", N=1, IC=5, H=5, W=5, OC=2, KH=1, KW=1, s0=1, s1=1, p0=0, p1=0, d0=1, d1=1),
    ]
    for c in cases:
        x = gen(101, [c["W"], c["H"], c["IC"], c["N"]])             # (N, IC, H, W)
        w = gen(202, [c["KW"], c["KH"], c["IC"], c["OC"]])          # (OC, IC, KH, KW)
        for kt in ("f32", "f16"):
            wk = w if kt == "f32" else f16(w)
            y = F.conv2d(torch.tensor(x), torch.tensor(wk), stride=(c["s1"], c["s0"]),
                         padding=(c["p1"], c["p0"]), dilation=(c["d1"], c["d0"]))
            emit("conv2d", dict(c, ktype=kt), y.numpy())


def conv2d_dw_cases():
    cases = [
        dict(name="dwa", N=2, C=4, H=6, W=7, KH=3, KW=3, s0=1, s1=1, p0=1, p1=1, d0=1, d1=1),
        dict(name="dwb", N=1, C=3, H=9, W=8, KH=3, KW=2, s0=2, s1=2, p0=1, p1=0, d0=1, d1=2),
    ]
    for c in cases:
        x = gen(303, [c["W"], c["H"], c["C"], c["N"]])
        w = gen(404, [c["KW"], c["KH"], 1, c["C"]])                 # (C, 1, KH, KW)
        y = F.conv2d(torch.tensor(x), torch.tensor(w), stride=(c["s1"], c["s0"]),
                     padding=(c["p1"], c["p0"]), dilation=(c["d1"], c["d0"]), groups=c["C"])
        emit("conv2d_dw", c, y.numpy())


def conv1d_cases():
    cases = [
        dict(name="c1a", N=2, IC=3, L=11, OC=4, K=3, s0=2, p0=1, d0=1),
        dict(name="c1b", N=1, IC=2, L=16, OC=3, K=5, s0=1, p0=4, d0=2),
    ]
    for c in cases:
        x = gen(505, [c["L"], c["IC"], c["N"]])[0]                  # (N, IC, L)
        w = gen(606, [c["K"], c["IC"], c["OC"]])[0]                 # (OC, IC, K)
        y = F.conv1d(torch.tensor(x), torch.tensor(f16(w)), stride=c["s0"], padding=c["p0"], dilation=c["d0"])
        emit("conv1d", c, y.numpy())                                # ggml [OL, OC, N]


def conv_transpose1d_cases():
    cases = [
        dict(name="ct1a", IC=3, OC=2, L=5, K=4, s0=2),
        dict(name="ct1b", IC=4, OC=3, L=7, K=3, s0=1),
        dict(name="ct1c", IC=2, OC=2, L=4, K=2, s0=3),
    ]
    for c in cases:
        x = gen(707, [c["L"], c["IC"]])[0]                          # (1, IC, L)
        w = gen(808, [c["K"], c["OC"], c["IC"]])[0]                 # (IC, OC, K)
        y = F.conv_transpose1d(torch.tensor(x), torch.tensor(w), stride=c["s0"])
        emit("conv_transpose1d", c, y.numpy())                      # ggml [L', OC]


def conv3d_cases():
    cases = [
        dict(name="c3a", N=1, IC=2, D=4, H=5, W=5, OC=3, KD=3, KH=3, KW=3, s0=1, s1=1, s2=1, p0=1, p1=1, p2=1, d0=1, d1=1, d2=1),
        dict(name="c3b", N=2, IC=3, D=5, H=4, W=6, OC=2, KD=2, KH=2, KW=3, s0=2, s1=1, s2=2, p0=0, p1=1, p2=0, d0=1, d1=1, d2=1),
    ]
    for c in cases:
        # ggml input [W, H, D, IC*N] with channel fastest in ne3: index n*IC + ic
        x = gen(909, [c["W"], c["H"], c["D"], c["IC"] * c["N"]])    # (IC*N, D, H, W)
        x = x.reshape(c["N"], c["IC"], c["D"], c["H"], c["W"])
        w = gen(1010, [c["KW"], c["KH"], c["KD"], c["IC"] * c["OC"]])
        w = w.reshape(c["OC"], c["IC"], c["KD"], c["KH"], c["KW"])
        y = F.conv3d(torch.tensor(x), torch.tensor(f16(w)), stride=(c["s2"], c["s1"], c["s0"]),
                     padding=(c["p2"], c["p1"], c["p0"]), dilation=(c["d2"], c["d1"], c["d0"]))
        emit("conv3d", c, y.numpy())                                # ggml [OW, OH, OD, OC*N] (n*OC + oc)


# ---------------------------------------------------------------- norms
def norm_cases():
    for c in [dict(name="n1", ne0=33, ne1=5, ne2=3, eps=1e-5), dict(name="n2", ne0=7, ne1=2, ne2=1, eps=1e-6)]:
        x = gen(1111, [c["ne0"], c["ne1"], c["ne2"]])
        y = F.layer_norm(torch.tensor(x), (c["ne0"],), eps=c["eps"])
        emit("norm", c, y.numpy())
    for c in [dict(name="r1", ne0=37, ne1=4, ne2=2, eps=1e-6), dict(name="r2", ne0=128, ne1=3, ne2=1, eps=1e-12)]:
        x = gen(1212, [c["ne0"], c["ne1"], c["ne2"]])
        t = torch.tensor(x)
        y = t / torch.sqrt((t * t).mean(-1, keepdim=True) + c["eps"])
        emit("rms_norm", c, y.numpy())
    for c in [dict(name="l1", ne0=19, ne1=3, ne2=2, eps=1e-12)]:
        x = gen(1313, [c["ne0"], c["ne1"], c["ne2"]])
        t = torch.tensor(x)
        y = F.normalize(t, dim=-1, eps=c["eps"])
        emit("l2_norm", c, y.numpy())
    for c in [dict(name="g1", W=5, H=4, C=6, N=2, G=3, eps=1e-6), dict(name="g2", W=3, H=3, C=8, N=1, G=8, eps=1e-5),
              dict(name="g3", W=17, H=9, C=4, N=1, G=1, eps=1e-6)]:
        x = gen(1414, [c["W"], c["H"], c["C"], c["N"]])
        y = F.group_norm(torch.tensor(x), c["G"], eps=c["eps"])
        emit("group_norm", c, y.numpy())


# ---------------------------------------------------------------- softmax
def mask_values(seed, ne, p_inf):
    m = gen(seed, ne) * 2.0
    r = (gen(seed + 1, ne) + 1.0) / 2.0
    m[r < p_inf] = -np.inf
    return m


def alibi_slopes(n_head, max_bias):
    n_log2 = 2 ** int(math.floor(math.log2(n_head)))
    m0 = 2.0 ** (-max_bias / n_log2)
    m1 = 2.0 ** (-max_bias / (2 * n_log2))
    return np.array([m0 ** (h + 1) if h < n_log2 else m1 ** (2 * (h - n_log2) + 1) for h in range(n_head)])


def softmax_cases():
    cases = [
        dict(name="s1", ne0=19, ne1=7, ne2=4, ne3=2, mask=0, mtype="none", scale=1.0, max_bias=0.0, sinks=0),
        dict(name="s2", ne0=19, ne1=7, ne2=4, ne3=2, mask=1, mtype="f32", scale=0.3, max_bias=0.0, sinks=0),
        dict(name="s3", ne0=64, ne1=5, ne2=3, ne3=1, mask=1, mtype="f16", scale=0.125, max_bias=0.0, sinks=0),
        dict(name="s4", ne0=10, ne1=4, ne2=6, ne3=1, mask=1, mtype="f16", scale=1.0, max_bias=8.0, sinks=0),
        dict(name="s5", ne0=12, ne1=3, ne2=4, ne3=1, mask=1, mtype="f32", scale=0.5, max_bias=0.0, sinks=1),
    ]
    for c in cases:
        x = gen(1515, [c["ne0"], c["ne1"], c["ne2"], c["ne3"]]) * 4.0
        logits = c["scale"] * x
        if c["mask"]:
            m = mask_values(1616, [c["ne0"], c["ne1"], 1, 1], 0.3)[0, 0]   # (ne1, ne0)
            m[:, 0] = 0.0                                                  # keep one key per row
            if c["mtype"] == "f16":
                m = f16(m)
            slopes = alibi_slopes(c["ne2"], c["max_bias"]) if c["max_bias"] > 0 else np.ones(c["ne2"])
            logits = logits + slopes[None, :, None, None] * m[None, None, :, :]
        t = torch.tensor(logits)
        if c["sinks"]:
            sinks = lcg(1717, c["ne2"]) * 2.0
            s = torch.tensor(sinks)[None, :, None, None].expand(c["ne3"], c["ne2"], c["ne1"], 1)
            y = torch.softmax(torch.cat([t, s], dim=-1), dim=-1)[..., :-1]
        else:
            y = torch.softmax(t, dim=-1)
        emit("soft_max", c, y.numpy())


# ---------------------------------------------------------------- attention
def attention_cases():
    cases = [
        dict(name="a1", D=16, Dv=16, Lq=9, Lk=13, H=4, Hkv=2, B=2, mask=1, scale=0.25, kvtype="f16"),
        dict(name="a2", D=40, Dv=40, Lq=33, Lk=70, H=2, Hkv=2, B=1, mask=0, scale=0.158113883, kvtype="f16"),
        dict(name="a3", D=8, Dv=12, Lq=5, Lk=6, H=3, Hkv=1, B=1, mask=1, scale=0.35, kvtype="f32"),
    ]
    for c in cases:
        q = gen(1818, [c["D"], c["Lq"], c["H"], c["B"]])            # (B, H, Lq, D)
        k = gen(1919, [c["D"], c["Lk"], c["Hkv"], c["B"]])
        v = gen(2020, [c["Dv"], c["Lk"], c["Hkv"], c["B"]])
        if c["kvtype"] == "f16":
            k, v = f16(k), f16(v)
        rep = c["H"] // c["Hkv"]
        kt = torch.tensor(k).repeat_interleave(rep, dim=1)
        vt = torch.tensor(v).repeat_interleave(rep, dim=1)
        s = torch.tensor(q) @ kt.transpose(-1, -2) * c["scale"]      # (B, H, Lq, Lk)
        if c["mask"]:
            m = f16(mask_values(2121, [c["Lk"], c["Lq"], 1, 1], 0.25)[0, 0])
            m[:, 1] = 0.0
            s = s + torch.tensor(m)[None, None]
        p = torch.softmax(s, dim=-1)
        o = p @ vt                                                  # (B, H, Lq, Dv)
        emit("attention", c, o.permute(0, 2, 1, 3).numpy())         # ggml [Dv, H, Lq, B]


# ---------------------------------------------------------------- rope
def yarn_corr_dims(n_dims, n_ctx_orig, base, beta_fast, beta_slow):
    def cd(r):
        return n_dims * math.log(n_ctx_orig / (r * 2 * math.pi)) / (2 * math.log(base))
    return max(0.0, math.floor(cd(beta_fast))), min(n_dims - 1.0, math.ceil(cd(beta_slow)))


def rope_ref(x, pos, c, ff):
    """x (ne3, ne2, ne1, ne0) = (B, tokens, heads, head_dim); pos (4, tokens) for multi modes."""
    y = x.copy()
    nd = c["n_dims"]
    mode = c["mode"]
    base, fs, ext, attn = c["base"], c["fscale"], c["ext"], c["attn"]
    corr = yarn_corr_dims(nd, c["n_ctx"], base, c["bfast"], c["bslow"]) if ext != 0.0 else (0.0, 0.0)
    sections = [c["sec0"], c["sec1"], c["sec2"], c["sec3"]]
    sect_dims = sum(sections)
    neox = mode in (2, 8, 40)
    B, T, Hh, D = x.shape
    for t in range(T):
        for i in range(nd // 2):
            if mode in (8, 40):
                sector = i % sect_dims
                if mode == 8:
                    if sector < sections[0]:
                        p = pos[0, t]
                    elif sector < sections[0] + sections[1]:
                        p = pos[1, t]
                    elif sector < sections[0] + sections[1] + sections[2]:
                        p = pos[2, t]
                    else:
                        p = pos[3, t]
                else:
                    if sector % 3 == 1 and sector < 3 * sections[1]:
                        p = pos[1, t]
                    elif sector % 3 == 2 and sector < 3 * sections[2]:
                        p = pos[2, t]
                    elif sector % 3 == 0 and sector < 3 * sections[0]:
                        p = pos[0, t]
                    else:
                        p = pos[3, t]
            else:
                p = pos[0, t]
            th_ext = p * base ** (-2.0 * i / nd) / (ff[i] if ff is not None else 1.0)
            th_int = fs * th_ext
            if ext == 0.0:
                th, ms = th_int, attn
            else:
                ramp = 1.0 - min(1.0, max(0.0, (i - corr[0]) / max(0.001, corr[1] - corr[0])))
                mix = ramp * ext
                th = th_int * (1 - mix) + th_ext * mix
                ms = attn * (1.0 + 0.1 * math.log(1.0 / fs))
            cs, sn = ms * math.cos(th), ms * math.sin(th)
            i0, i1 = (i, i + nd // 2) if neox else (2 * i, 2 * i + 1)
            a = x[:, t, :, i0]
            b = x[:, t, :, i1]
            y[:, t, :, i0] = a * cs - b * sn
            y[:, t, :, i1] = a * sn + b * cs
    return y


def rope_cases():
    base = dict(n_ctx=0, base=10000.0, fscale=1.0, ext=0.0, attn=1.0, bfast=32.0, bslow=1.0,
                sec0=0, sec1=0, sec2=0, sec3=0, ff=0)
    cases = [
        dict(base, name="ro_normal", D=16, Hh=3, T=5, B=1, n_dims=16, mode=0),
        dict(base, name="ro_neox_partial", D=20, Hh=2, T=4, B=2, n_dims=12, mode=2, fscale=0.5, attn=0.9),
        dict(base, name="ro_neox_ff", D=16, Hh=2, T=3, B=1, n_dims=16, mode=2, ff=1, base=1e6),
        dict(base, name="ro_yarn", D=32, Hh=2, T=6, B=1, n_dims=32, mode=2, n_ctx=4096, fscale=0.25, ext=1.0, bfast=32.0, bslow=1.0),
        dict(base, name="ro_normal_yarn", D=8, Hh=1, T=4, B=1, n_dims=8, mode=0, n_ctx=256, fscale=0.5, ext=0.5),
        dict(base, name="ro_mrope", D=24, Hh=2, T=5, B=1, n_dims=24, mode=8, sec0=4, sec1=4, sec2=4, sec3=0),
        dict(base, name="ro_imrope", D=32, Hh=2, T=4, B=1, n_dims=24, mode=40, sec0=4, sec1=4, sec2=3, sec3=1),
    ]
    for c in cases:
        x = gen(2222, [c["D"], c["Hh"], c["T"], c["B"]])            # (B, T, Hh, D)
        multi = c["mode"] in (8, 40)
        npos = 4 * c["T"] if multi else c["T"]
        pos = np.array([(i * 7 + 3) % 23 for i in range(npos)], dtype=np.float64)
        pos = pos.reshape(4, c["T"]) if multi else pos.reshape(1, c["T"])
        ff = (1.0 + (lcg(2323, c["n_dims"] // 2) + 1.0) * 2.0) if c["ff"] else None
        y = rope_ref(x, pos, c, ff)
        emit("rope", c, y)


# ---------------------------------------------------------------- interpolation
def interp_cases():
    cases = [
        dict(name="up_nearest2", W=5, H=4, C=3, N=1, OW=10, OH=8, OC=3, ON=1, mode="nearest"),
        dict(name="up_nearest_size", W=5, H=7, C=2, N=1, OW=8, OH=11, OC=2, ON=1, mode="nearest"),
        dict(name="up_nearest_down", W=9, H=6, C=2, N=1, OW=4, OH=4, OC=2, ON=1, mode="nearest"),
        dict(name="up_nearest_4d", W=3, H=2, C=2, N=2, OW=6, OH=4, OC=4, ON=6, mode="nearest"),
        dict(name="up_bilinear", W=5, H=4, C=2, N=1, OW=9, OH=7, OC=2, ON=1, mode="bilinear"),
        dict(name="up_bilinear_down", W=11, H=8, C=1, N=1, OW=6, OH=5, OC=1, ON=1, mode="bilinear"),
        dict(name="up_bilinear_ac", W=4, H=5, C=2, N=1, OW=7, OH=9, OC=2, ON=1, mode="bilinear_ac"),
    ]
    for c in cases:
        x = gen(2424, [c["W"], c["H"], c["C"], c["N"]])             # (N, C, H, W)
        t = torch.tensor(x)
        if c["mode"] == "nearest":
            # src = floor(dst * in / out) in every dimension
            idx = [np.floor(np.arange(o) * (i / o)).astype(int)
                   for o, i in ((c["ON"], c["N"]), (c["OC"], c["C"]), (c["OH"], c["H"]), (c["OW"], c["W"]))]
            y = x[np.ix_(idx[0], idx[1], idx[2], idx[3])]
            if c["ON"] == c["N"] and c["OC"] == c["C"]:
                yt = F.interpolate(t, size=(c["OH"], c["OW"]), mode="nearest").numpy()
                assert np.allclose(yt, y)
        else:
            y = F.interpolate(t, size=(c["OH"], c["OW"]), mode="bilinear",
                              align_corners=(c["mode"] == "bilinear_ac")).numpy()
        emit("interpolate", c, y)


def main():
    conv2d_cases()
    conv2d_dw_cases()
    conv1d_cases()
    conv_transpose1d_cases()
    conv3d_cases()
    norm_cases()
    softmax_cases()
    attention_cases()
    rope_cases()
    interp_cases()
    here = os.path.dirname(os.path.abspath(__file__))
    out = os.path.join(here, "..", "tests", "data", "ggml_ops", "goldens.txt")
    with open(out, "w") as f:
        f.write("# generated by tools/gen_ggml_ops_goldens.py\n")
        f.write("\n".join(records) + "\n")
    print(f"{len(records)} cases -> {os.path.normpath(out)}")


if __name__ == "__main__":
    sys.exit(main())
