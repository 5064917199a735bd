#!/usr/bin/python3
"""Golden values for the network-block tests (tests/model), from PyTorch and numpy.

Inputs and parameters are filled by a formula both sides can evaluate:
    fill(n, seed)[i] = float32(0.5 * sin(0.7 * i + seed) + 0.25 * cos(1.3 * i + 2 * seed))
Parameters use the seed name_seed(full name) = (sum of the name's bytes mod 101) * 0.05.
Tensors are flat in the tensor library's order (dimension 0 fastest), which is PyTorch's
row-major order with the shape reversed. Weights the blocks create as 16-bit floats are rounded
to 16-bit here too.

Run: /usr/bin/python3 tools/model_blocks_goldens.py > tests/data/model_blocks_golden.txt
"""
import math

import numpy as np
import torch
import torch.nn.functional as F

torch.set_grad_enabled(False)
out_lines = []


def fill(n, seed):
    i = np.arange(n, dtype=np.float64)
    return (0.5 * np.sin(0.7 * i + seed) + 0.25 * np.cos(1.3 * i + 2 * seed)).astype(np.float32)


def name_seed(name):
    return (sum(name.encode()) % 101) * 0.05


def t(shape, seed):
    n = int(np.prod(shape))
    return torch.from_numpy(fill(n, seed).reshape(shape))


def p(name, shape, f16=False):
    x = t(shape, name_seed(name))
    return x.half().float() if f16 else x


def emit(name, value):
    v = value.detach().reshape(-1).double().numpy() if torch.is_tensor(value) else np.asarray(value).reshape(-1)
    out_lines.append(name + " " + str(v.size) + " " + " ".join("%.9g" % float(a) for a in v))


def gelu(x):
    return F.gelu(x, approximate="tanh")


# Linear layers -------------------------------------------------------------------------------
x = t((2, 3, 8), 1.0)
w = p("lin.weight", (5, 8))
b = p("lin.bias", (5,))
emit("linear", x @ w.T + b)
ws = p("lin.weight_scale", (5,))
emit("linear_ws_rows", (x @ w.T) * ws + b)
ws1 = p("lin1.weight_scale", (1,))
w1 = p("lin1.weight", (5, 8))
b1 = p("lin1.bias", (5,))
emit("linear_ws_one", (x @ w1.T) * ws1 + b1)

# int8 tensorwise: integer weights from the fill, one factor per output row.
xq = t((3, 64), 2.0)
wq = torch.round(p("q.weight", (4, 64)) * 127.0)
sq = torch.abs(p("q.weight_scale", (4,))) * 0.01 + 0.001
bq = p("q.bias", (4,))
emit("linear_i8", (xq @ wq.T) * sq + bq)
# With rotation the stored rows are taken as already transformed: the input goes through the
# same orthogonal transform (Kronecker square of the 4x4 butterfly, groups of 16).
m4 = torch.tensor([[1.0, 1, 1, -1], [1, 1, -1, 1], [1, -1, 1, 1], [-1, 1, 1, 1]])
t16 = torch.kron(m4, m4) / 4.0
xr = (xq.reshape(3, 4, 16) @ t16.T).reshape(3, 64)
emit("linear_i8_rot", (xr @ wq.T) * sq + bq)
# Q8_0 weights from the same float formula (quantised by the test).
wq8 = p("q8.weight", (4, 64))
emit("linear_q8", xq @ wq8.T)
# FP8 E4M3 weights: k/8 values are exact in E4M3 and in BF16.
k = torch.round(p("f8.weight", (4, 64)) * 16.0)
emit("linear_f8", xq @ (k / 8.0).T)

# Convolutions --------------------------------------------------------------------------------
x1 = t((2, 4, 9), 3.0)
w1a = p("c1.weight", (6, 4, 3), f16=True)
b1a = p("c1.bias", (6,))
emit("conv1d_g1", F.conv1d(x1, w1a, b1a, stride=2, padding=1))
w1b = p("c1g.weight", (6, 2, 3), f16=True)
b1b = p("c1g.bias", (6,))
emit("conv1d_g2", F.conv1d(x1, w1b, b1b, stride=1, padding=2, dilation=2, groups=2))

x2 = t((2, 3, 5, 6), 4.0)
w2 = p("c2.weight", (4, 3, 3, 3), f16=True)
b2 = p("c2.bias", (4,))
emit("conv2d", F.conv2d(x2, w2, b2, padding=1))
emit("conv2d_s2", F.conv2d(x2, w2, b2, stride=2, padding=1))
emit("conv2d_circular", F.conv2d(F.pad(x2, (1, 1, 1, 1), mode="circular"), w2, b2))
xc = F.pad(F.pad(x2, (1, 1, 0, 0), mode="circular"), (0, 0, 1, 1))
emit("conv2d_circular_x", F.conv2d(xc, w2, b2))

xg = t((1, 4, 5, 5), 5.0)
wg = p("cg.weight", (6, 2, 3, 3), f16=True)
bg = p("cg.bias", (6,))
emit("conv2d_groups2", F.conv2d(xg, wg, bg, padding=1, groups=2))
wd = p("cd.weight", (4, 1, 3, 3), f16=True)
bd = p("cd.bias", (4,))
emit("conv2d_depthwise", F.conv2d(xg, wd, bd, padding=1, groups=4))

x3 = t((1, 2, 4, 5, 5), 6.0)
w3 = p("c3.weight", (3, 2, 3, 3, 3), f16=True)
b3 = p("c3.bias", (3,))
emit("conv3d", F.conv3d(x3, w3, b3, padding=1))

# Normalisations ------------------------------------------------------------------------------
xn = t((2, 3, 8), 7.0)
emit("layer_norm", F.layer_norm(xn, (8,), p("ln.weight", (8,)), p("ln.bias", (8,)), eps=1e-5))
emit("layer_norm_plain", F.layer_norm(xn, (8,), None, None, eps=1e-5))
xgn = t((2, 4, 3, 3), 8.0)
emit("group_norm", F.group_norm(xgn, 2, p("gn.weight", (4,)), p("gn.bias", (4,)), eps=1e-6))
rw = p("rms.weight", (8,))
emit("rms_norm", xn * torch.rsqrt(xn.pow(2).mean(-1, keepdim=True) + 1e-6) * rw)

# Perceptrons ---------------------------------------------------------------------------------
xf = t((2, 3, 8), 9.0)
proj = xf @ p("ff.net.0.proj.weight", (32, 8)).T + p("ff.net.0.proj.bias", (32,))
a, g = proj.chunk(2, dim=-1)
h = a * gelu(g)
emit("ff_geglu", h @ p("ff.net.2.weight", (6, 16)).T + p("ff.net.2.bias", (6,)))
h = gelu(xf @ p("ffg.net.0.proj.weight", (16, 8)).T + p("ffg.net.0.proj.bias", (16,)))
emit("ff_gelu", h @ p("ffg.net.2.weight", (6, 16)).T + p("ffg.net.2.bias", (6,)))
h = gelu(xf @ p("mlp.fc1.weight", (12, 8)).T + p("mlp.fc1.bias", (12,)))
emit("mlp", h @ p("mlp.fc2.weight", (6, 12)).T + p("mlp.fc2.bias", (6,)))


# Attention -----------------------------------------------------------------------------------
def attention(q, k, v, heads, mask=None):
    n, l, c = q.shape
    d = c // heads
    q = q.reshape(n, l, heads, d).transpose(1, 2)
    k = k.reshape(n, k.shape[1], heads, d).transpose(1, 2)
    v = v.reshape(n, v.shape[1], heads, d).transpose(1, 2)
    s = (q @ k.transpose(-1, -2)) / math.sqrt(d)
    if mask is not None:
        s = s + mask
    o = torch.softmax(s, dim=-1) @ v
    return o.transpose(1, 2).reshape(n, l, c)


def lin(name, x, i, o):
    return x @ p(name + ".weight", (o, i)).T + p(name + ".bias", (o,))


xa = t((2, 5, 16), 10.0)
q = lin("attn.q_proj", xa, 16, 16)
k = lin("attn.k_proj", xa, 16, 16)
v = lin("attn.v_proj", xa, 16, 16)
emit("mha", lin("attn.out_proj", attention(q, k, v, 2), 16, 16))
mask = torch.triu(torch.full((5, 5), float("-inf")), diagonal=1)
emit("mha_mask", lin("attn.out_proj", attention(q, k, v, 2, mask), 16, 16))
qkv = lin("fattn.in_proj", xa, 16, 48)
q, k, v = qkv.chunk(3, dim=-1)
emit("mha_fused", lin("fattn.out_proj", attention(q, k, v, 2), 16, 16))



# Cross-attention: 5 queries over 7 keys, heads 2 of 8, with and without a key padding mask.
cq = t((2, 5, 16), 40.0)
ck = t((2, 7, 16), 41.0)
cv = t((2, 7, 16), 42.0)
emit("cross_attention", attention(cq, ck, cv, 2))
pad = torch.zeros((5, 7))
pad[:, 5:] = float("-inf")
emit("cross_attention_mask", attention(cq, ck, cv, 2, pad))

# Residual blocks -----------------------------------------------------------------------------
def resblock(name, x, emb, cin, cout, dims=2, exchange=False):
    def conv(sub, x, ci, co, k):
        if dims == 2:
            w = p(name + "." + sub + ".weight", (co, ci, k, k), f16=True)
            return F.conv2d(x, w, p(name + "." + sub + ".bias", (co,)), padding=k // 2)
        w = p(name + "." + sub + ".weight", (co, ci, k, 1, 1), f16=True)
        return F.conv3d(x, w, p(name + "." + sub + ".bias", (co,)), padding=(k // 2, 0, 0))

    def gn(sub, x, c):
        return F.group_norm(x, 32, p(name + "." + sub + ".weight", (c,)), p(name + "." + sub + ".bias", (c,)), eps=1e-6)

    h = conv("in_layers.2", F.silu(gn("in_layers.0", x, cin)), cin, cout, 3)
    e = lin(name + ".emb_layers.1", F.silu(emb), emb.shape[-1], cout)
    if dims == 2:
        e = e[:, :, None, None]
    else:  # emb (B, T, C) -> (B, C, T, 1, 1)
        e = e.permute(0, 2, 1)[:, :, :, None, None]
    h = h + e
    h = conv("out_layers.3", F.silu(gn("out_layers.0", h, cout)), cout, cout, 3)
    if cin != cout:
        x = conv("skip_connection", x, cin, cout, 1)
    return h + x


xr = t((1, 32, 4, 4), 11.0)
er = t((1, 8), 12.0)
emit("resblock", resblock("res", xr, er, 32, 64))

T = 2
xv = t((T, 32, 3, 3), 13.0)
ev = t((T, 8), 14.0)
hs = resblock("vres", xv, ev, 32, 32)  # (B·T, C, H, W)
hs5 = hs.reshape(1, T, 32, 3, 3).permute(0, 2, 1, 3, 4)  # (B, C, T, H, W)
ht = resblock("vres.time_stack", hs5, ev.reshape(1, T, 8), 32, 32, dims=3, exchange=True)
alpha = torch.sigmoid(p("vres.time_mixer.mix_factor", (1,)))
mixed = alpha * hs5 + (1 - alpha) * ht
emit("video_resblock", mixed.permute(0, 2, 1, 3, 4).reshape(T, 32, 3, 3))

# Helpers -------------------------------------------------------------------------------------
ts = np.array([1.0, 500.0], dtype=np.float32)
half = 4
freqs = np.exp(-math.log(10000.0) * np.arange(half) / half)
args = ts[:, None].astype(np.float64) * freqs[None, :]
emit("timestep_embedding", np.concatenate([np.cos(args), np.sin(args)], axis=1))

xp = fill(12, 15.0).reshape(3, 4)  # [W 4, H 3]
xp = np.pad(xp, ((0, 0), (2, 1)), mode="wrap")
emit("pad_circular_x", np.pad(xp, ((1, 2), (0, 0))))
xp = fill(12, 15.0).reshape(3, 4)
emit("pad_circular_xy", np.pad(xp, ((1, 2), (2, 1)), mode="wrap"))

ka = fill(6, 16.0).reshape(2, 3)
kb = fill(4, 17.0).reshape(2, 2)
emit("kronecker", np.kron(ka, kb))
tm = fill(24, 18.0).reshape(2, 3, 4)  # [4, 3, 2]
mm = fill(15, 19.0).reshape(5, 3)  # [3, 5]: contract dimension 1 (extent 3) to 5
emit("mul_n_mode1", np.einsum("cbj,rb->crj", tm, mm))


# Rotary tables (numpy, float32, from the formulas) ---------------------------------------------
def axis_freqs(d, theta):
    if d < 2:
        return np.zeros(0, dtype=np.float32)
    n = d // 2
    if d in (2, 3):
        e = np.zeros(1, dtype=np.float32)
    else:
        step = np.float32((np.float32(d) - np.float32(2.0)) / np.float32(d)) / np.float32(n - 1)
        e = np.arange(n, dtype=np.float32) * step
    return (np.float32(1.0) / np.power(np.float32(theta), e)).astype(np.float32)


def table(ids, bs, thetas, axes_dim):
    rows = []
    for r in ids:
        row = []
        for a, d in enumerate(axes_dim):
            th = thetas[min(a, len(thetas) - 1)] if thetas else 10000.0
            for w in axis_freqs(d, th):
                ang = np.float32(r[a]) * w
                c, s = np.cos(ang), np.sin(ang)
                row += [c, -s, s, c]
        rows.append(row)
    pos_len = len(ids) // bs
    rows = [rows[i % pos_len] for i in range(len(ids))]  # every batch item repeats item 0
    return np.array(rows, dtype=np.float32)


bs = 2
txt = [[0.0, 0.0, 0.0]] * 2
img = [[0.0, float(i), float(j)] for i in range(3) for j in range(4)]  # h 6, w 7, patch 2
ids = []
for b in range(bs):
    ids += txt + img
emit("rope_flux_like", table(ids, bs, [10000.0], [4, 6, 6]))
emit("rope_two_thetas", table(ids, bs, [10000.0, 1000.0], [2, 5, 8]))

print("\n".join(out_lines))
