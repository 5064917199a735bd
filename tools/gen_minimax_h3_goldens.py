#!/usr/bin/python3
"""Goldens of the MiniMax-H3 network tests (tests/data/minimax_h3/blocks.txt), from the PyTorch
reference tools/sdref/minimax_h3.py.

Parameters are filled by full name with the hash fill of tools/sdref/fill.py (weights over
sqrt(fan-in)); inputs with the sinusoid fill by fixed seeds. Records are "<name> <count>
<values...>", flat in the tensor library's order (PyTorch's row-major order, shape reversed).

Tiny configuration: width 64 in 2 heads of 32, 4 rotary frequencies per axis (24 of 32 head
dimensions rotated, 8 passed), gated MLP 48, 4 video and 6 audio channels, text width 40, time
input 32 -> 48 -> 24, 2 blocks, 1 refiner block.
- blk.*: attention with and without the rotary table, the MLP, the time embedder, the refiner,
  a transformer block over two spans of different rows, the final layer (embedder mode) and a
  block in time-table mode (no SiLU before the projection).
- net_t2v: text with stream ids (1, 1, 0, 0, 2), a 6x4 latent of 3 frames, 5 audio frames,
  timestep 500 (video shift 12, audio shift 3).
- net_key: time table of 5 rows; keyframes 6x4x1 at the start and 4x6x2 at the end of a 6x4x6
  clip, 4 audio frames, timestep 900.
- net_ref: a hidden-wide context (no projection, no refiner); reference blocks Image, Video with
  audio and Audio over condition videos 4x4x1 and 6x4x2 and audios of 3 and 2 frames, a 6x4x2
  clip with 3 audio frames, timestep 200.
- run.*, run_key.*: the runner on the net_t2v network (a 5-D packed latent with 2 extra channels,
  one more than the audio needs: the prediction has one) and on the net_key network (time table,
  keyframes as reference latents): the audio scaled to its own noise level and converted back,
  the packed prediction.

full_block.txt (slow): a token-refiner block at the published width (5376 in 56 heads of 128,
gated MLP 14336) over 6 tokens, and its attention with the published rotary table of 16
frequencies per axis (96 of 128 head dimensions rotated), in float32 with the same fill made in
chunks.

Run: /usr/bin/python3 tools/gen_minimax_h3_goldens.py [--skip-full]
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdref import minimax_h3 as h3  # noqa: E402
from sdref.fill import hash_fill, name_seed, param_value, tensor  # noqa: E402

torch.set_grad_enabled(False)
torch.set_num_threads(4)
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "minimax_h3")
PREFIX = "model.diffusion_model."
CFG = dict(hidden=64, heads=2, head_dim=32, ffn=48, cv=4, ca=6, text_dim=40, freq_dim=32, time_hidden=48,
           time_dim=24, rope_freqs=4, layers=2, refiner_layers=1, curve=0)


def fill_params(module, prefix):
    for name, p in module.state_dict().items():
        p.copy_(param_value(prefix + name, tuple(p.shape)))


def rec(name, x):
    v = torch.as_tensor(x).detach().reshape(-1).double().numpy()
    return name + " " + str(v.size) + " " + " ".join("%.9g" % a for a in v)


def block_records():
    lines = []
    cfg = CFG
    x = tensor((10, 64), 1.0).double()
    pos = tensor((10, 3), 2.0).double() * 8
    inv = param_value("blk.inv_freq", (4,))
    ang = h3.rope_angles(pos, inv)
    lines += [rec("blk.x", x), rec("blk.pos", pos), rec("blk.inv_freq", inv), rec("blk.ang", ang)]

    attn = h3.Attention(64, 2, 32, 1e-5).double()
    fill_params(attn, "attn.")
    lines += [rec("blk.attn_rope", attn(x, ang)), rec("blk.attn_plain", attn(x))]
    mlp = h3.MLP(64, 48).double()
    fill_params(mlp, "mlp.")
    lines.append(rec("blk.mlp", mlp(x)))
    te = h3.TimeEmbedder(32, 48, 24).double()
    fill_params(te, "te.")
    lines.append(rec("blk.time", te(h3.sinusoid(32, [0.5, 0.8, 1.0]))))
    ref = h3.TokenRefiner(cfg).double()
    fill_params(ref, "ref.")
    lines.append(rec("blk.refiner", ref(x)))

    u = tensor((2, 24), 3.0).double()
    lines.append(rec("blk.u", u))
    spans = [(0, 4, 1), (4, 10, 5)]
    blk = h3.Block(cfg).double()
    fill_params(blk, "block.")
    lines.append(rec("blk.block", blk(x, u, spans, ang)))
    blk_t = h3.Block(dict(cfg, curve=5)).double()
    fill_params(blk_t, "block.")
    lines.append(rec("blk.block_table", blk_t(x, u, spans, ang)))
    fin = h3.FinalLayer(cfg).double()
    fill_params(fin, "final.")
    vo, ao = fin(x, u, (6, 10, 1), (2, 6, 0))
    lines += [rec("blk.final_video", vo), rec("blk.final_audio", ao)]
    return lines


def net_case(name, cfg, t, video_whf, audio_frames, context, cond_videos=(), cond_audios=(), streams=(),
             at_end=(), refs=()):
    net = h3.MiniMaxH3(cfg).double()
    fill_params(net, PREFIX)
    v, w = h3.noise_levels(t, 12.0, 3.0)
    W, H, T = video_whf
    video = tensor((cfg["cv"], T, H, W), 10.0 + len(name)).double()
    audio = tensor((cfg["ca"], 2, audio_frames), 20.0 + len(name)).double()
    lay = h3.layout(context.shape[0], v, w, video_whf, [(c.shape[3], c.shape[2], c.shape[1]) for c in cond_videos],
                    [a.shape[2] for a in cond_audios], streams, at_end, refs, audio_frames, cfg["curve"])
    vp, ap = net(video, audio, context, lay, cond_videos, cond_audios)
    lines = [rec(name + ".video", video), rec(name + ".audio", audio), rec(name + ".context", context),
             rec(name + ".positions", lay["positions"]), rec(name + ".times", lay["times"]),
             rec(name + ".video_pred", vp), rec(name + ".audio_pred", ap)]
    for i, c in enumerate(cond_videos):
        lines.append(rec(name + ".cond_video%d" % i, c))
    for i, a in enumerate(cond_audios):
        lines.append(rec(name + ".cond_audio%d" % i, a))
    return lines, net, (video, audio, context, lay, v, w)


def runner_records(name, net, inputs, extra_channels, cond_videos=()):
    """The runner's packed prediction: the audio scaled to its level, the network, the audio brought
    back to the video schedule (shifts 12 and 3), packed behind the video with zeros."""
    video, audio, context, lay, v, w = inputs
    A = audio * (w / v)
    vp, ap = net(video, A, context, lay, cond_videos)
    r = 12.0 / 3.0
    a_res = (1 - r) * A + (1 + (r - 1) * w) * ap
    plane = video[0].numel()
    need = -(-audio.numel() // plane)
    filler = extra_channels * plane - audio.numel()
    packed = torch.cat([video.reshape(-1), audio.reshape(-1), tensor((filler,), 40.0).double()])
    out = torch.cat([vp.reshape(-1), a_res.reshape(-1), torch.zeros(need * plane - audio.numel(), dtype=torch.float64)])
    return [rec(name + ".packed", packed), rec(name + ".out", out)]


def net_records():
    lines = []
    ctx = tensor((5, 40), 30.0).double()
    l1, net, inputs = net_case("net_t2v", CFG, 500.0, (6, 4, 3), 5, ctx, streams=(1, 1, 0, 0, 2))
    # Packed [6, 4, 3, 4 + 2, 1]: 72 plane values, 60 audio values, one channel more than needed.
    lines += l1 + runner_records("run", net, inputs, 2)

    key_cfg = dict(CFG, curve=5)
    conds = [tensor((4, 1, 4, 6), 31.0).double(), tensor((4, 2, 6, 4), 32.0).double()]
    l2, net, inputs = net_case("net_key", key_cfg, 900.0, (6, 4, 6), 4, tensor((4, 40), 33.0).double(),
                               cond_videos=conds, at_end=(0, 1))
    # Packed [6, 4, 6, 4 + 1]: 144 plane values, 48 audio values.
    lines += l2 + runner_records("run_key", net, inputs, 1, conds)

    conds = [tensor((4, 1, 4, 4), 34.0).double(), tensor((4, 2, 4, 6), 35.0).double()]
    auds = [tensor((6, 2, 3), 36.0).double(), tensor((6, 2, 2), 37.0).double()]
    refs = [(h3.IMAGE, 0, -1), (h3.VIDEO_WITH_AUDIO, 1, 0), (h3.REF_AUDIO, -1, 1)]
    l3, _, _ = net_case("net_ref", CFG, 200.0, (6, 4, 2), 3, tensor((3, 64), 38.0).double(), cond_videos=conds,
                        cond_audios=auds, refs=refs)
    lines += l3
    return lines


def chunked_param(name, shape, chunk=1 << 23):
    """param_value in float32, the hash fill made chunk by chunk."""
    n = int(np.prod(shape))
    out = np.empty(n, dtype=np.float32)
    for b in range(0, n, chunk):
        out[b:min(n, b + chunk)] = hash_fill(min(chunk, n - b), name_seed(name), start=b)
    if len(shape) >= 2:
        out *= np.float32(1.0 / np.sqrt(n // shape[0]))
    return torch.from_numpy(out.reshape(shape))


def full_records():
    cfg = dict(CFG, hidden=5376, heads=56, head_dim=128, ffn=14336, refiner_layers=1)
    blk = h3.RefinerBlock(cfg)
    for name, p in blk.state_dict().items():
        p.copy_(chunked_param("fb." + name, tuple(p.shape)))
    x = tensor((6, 5376), 21.0)
    pos = tensor((6, 3), 2.0) * 8
    inv = param_value("full.inv_freq", (16,)).float()
    ang = h3.rope_angles(pos, inv)
    return [rec("full.ang", ang), rec("full.attn_rope", blk.attn(x, ang)), rec("full.refiner_block", blk(x))]


def main():
    os.makedirs(OUT, exist_ok=True)
    with open(os.path.join(OUT, "blocks.txt"), "w") as f:
        f.write("\n".join(block_records() + net_records()) + "\n")
    if "--skip-full" not in sys.argv:
        with open(os.path.join(OUT, "full_block.txt"), "w") as f:
            f.write("\n".join(full_records()) + "\n")


if __name__ == "__main__":
    main()
