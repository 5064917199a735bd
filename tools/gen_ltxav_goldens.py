#!/usr/bin/python3
"""Goldens of the LTX audio-video network tests (tests/data/ltxav/blocks.txt), from the PyTorch
reference tools/sdref/ltxav.py.

Parameters are filled by full name with the hash fill of tools/sdref/fill.py (tables [rows, width]
by their width); inputs use the sinusoid fill by fixed seeds. Records are "<name> <count>
<values...>", flat in the tensor library's order (PyTorch's row-major order with the shape
reversed); "runner.tensor:<name>" records hold the extents of the small runners' tensors.

- tab.*: the rotary row data of a 64-wide video stream in 2 heads (10 frequencies per axis, two
  leading zero angles), a 32-wide audio stream in 2 heads, on a 3x2x2 latent at 24 fps with 5
  audio frames, with default and explicit positions, and 8 positions of a 40-wide connector;
- blk.*: gated self-attention with the video table and plain cross-attention, a connector (one
  gated block, 4 registers, a 5-token context grown to 1024; and the same without feed-forward
  biases, connector_no_ff_bias), a joint block;
- net_a: a 2-block network with both connectors over a joined context (40 + 32 wide, 5 tokens),
  gated attentions, one timestep, and the same without audio (net_v); net_c: net_a at sigma 0.1;
- net_b: prompt modulation, gated attentions, the keyframe embedding, no audio feed-forward
  biases, no connectors, one timestep per video token with one audio timestep, both sigmas 0.4;
  net_d: the same with video sigma 0.6 and audio timestep (and sigma) 0.3; net_e: no audio
  timesteps, both streams at the largest video timestep; net_f: prompt modulation without the
  prompt AdaLN (the context shifted and scaled by the blocks' tables alone), one timestep 0.6;
- net_p: the text projections inside the network (caption_projection, audio_caption_projection)
  behind both connectors over a 40-wide context of 5 tokens.
The frequency grid is the float64 one (tab.video_f32_grid: the float32 one).

tests/data/ltxav/full.txt (with --full): one joint block at the published widths (video 4096 in 32
heads of 128, audio 2048 in 32 heads of 64, text contexts 4096 and 2048 wide) over a 2x2x2 latent
and 4 audio frames, in single precision; its inputs are the sinusoid fills of seeds 21 to 30.

Run: /usr/bin/python3 tools/gen_ltxav_goldens.py [--full]
"""
import os
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdref import ltxav  # noqa: E402
from sdref.fill import param_value, tensor  # noqa: E402

torch.set_grad_enabled(False)
torch.set_num_threads(4)
OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "data", "ltxav")
PREFIX = "model.diffusion_model."


def fill_params(module, prefix):
    for name, p in module.state_dict().items():
        # A [1, width] table is one row to the engine ([width, 1]): filled as a vector.
        shape = tuple(p.shape[1:]) if p.shape[0] == 1 and p.dim() == 2 else tuple(p.shape)
        p.copy_(param_value(prefix + name, shape).reshape(p.shape))


def rec(name, x):
    v = x.detach().reshape(-1).double().numpy() if torch.is_tensor(x) else np.asarray(x, dtype=np.float64).reshape(-1)
    return name + " " + str(v.size) + " " + " ".join("%.9g" % a for a in v)


def small_config(**kw):
    base = dict(in_channels=8, out_channels=8, hidden=64, cross_dim=40, heads=2, head_dim=32, layers=2,
                audio_hidden=32, audio_cross_dim=32, audio_heads=2, audio_head_dim=16,
                video_connector=(40, 2, 20, 1, 4, True), audio_connector=(32, 2, 16, 1, 4, True), gated=True)
    base.update(kw)
    return ltxav.Config(**base)


W, H, T, FR = 3, 2, 2, 5


def positions():
    """Explicit [N, 3, 2] ranges: seconds for time, pixels for space."""
    N = W * H * T
    p = np.zeros((N, 3, 2), dtype=np.float32)
    for i in range(N):
        w, h, t = i % W, (i // W) % H, i // (W * H)
        p[i, 0] = [0.1 * t, 0.1 * t + 0.05]
        p[i, 1] = [40.0 * h, 40.0 * h + 40.0]
        p[i, 2] = [40.0 * w + 4.0, 40.0 * w + 44.0]
    return p


def table_records(cfg):
    lines = []
    pos = positions()
    lines.append(rec("tab.pos", torch.from_numpy(pos.astype(np.float64))))  # [N, 3, 2] = engine [2, 3, N]
    lines.append(rec("tab.video", ltxav.rows(ltxav.video_angles(cfg, W, H, T, 24.0))))
    lines.append(rec("tab.video_fps30", ltxav.rows(ltxav.video_angles(cfg, W, H, T, 30.0))))
    lines.append(rec("tab.video_explicit", ltxav.rows(ltxav.video_angles(cfg, W, H, T, 24.0, pos))))
    lines.append(rec("tab.audio", ltxav.rows(ltxav.audio_angles(cfg, FR))))
    lines.append(rec("tab.audio_cross", ltxav.rows(ltxav.audio_angles(cfg, FR, cross=True))))
    lines.append(rec("tab.video_cross", ltxav.rows(ltxav.video_cross_angles(cfg, W, H, T, 24.0))))
    lines.append(rec("tab.video_cross_explicit", ltxav.rows(ltxav.video_cross_angles(cfg, W, H, T, 24.0, pos))))
    lines.append(rec("tab.connector", ltxav.rows(ltxav.connector_angles(40, 2, 8))))
    f32 = small_config(double_rope=False)
    lines.append(rec("tab.video_f32_grid", ltxav.rows(ltxav.video_angles(f32, W, H, T, 24.0))))
    return lines


def block_records(cfg):
    lines = []
    vx = tensor((1, 12, 64), 1.0).double()
    ax = tensor((1, 5, 32), 2.0).double()
    vctx = tensor((1, 7, 40), 3.0).double()
    actx = tensor((1, 7, 32), 4.0).double()
    lines += [rec("blk.vx", vx), rec("blk.ax", ax), rec("blk.vctx", vctx), rec("blk.actx", actx)]
    pe = {"video": ltxav.video_angles(cfg, W, H, T, 24.0), "audio": ltxav.audio_angles(cfg, FR),
          "audio_cross": ltxav.audio_angles(cfg, FR, cross=True),
          "video_cross": ltxav.video_cross_angles(cfg, W, H, T, 24.0)}

    sa = ltxav.CrossAttention(64, 64, 2, 32, True).double()
    fill_params(sa, "sa.")
    lines.append(rec("blk.self_attn", sa(vx, pe=pe["video"])))
    ca = ltxav.CrossAttention(64, 40, 2, 32, False).double()
    fill_params(ca, "ca.")
    lines.append(rec("blk.cross_attn", ca(vx, vctx)))

    conn = ltxav.Embeddings1DConnector(40, 2, 20, 1, 4, True).double()
    fill_params(conn, "conn.")
    cx = tensor((1, 5, 40), 5.0).double()
    lines += [rec("blk.conn_x", cx), rec("blk.connector", conn(cx, ltxav.connector_angles(40, 2, 1024)))]
    conn = ltxav.Embeddings1DConnector(40, 2, 20, 1, 4, True, ff_bias=False).double()
    fill_params(conn, "conn.")
    lines.append(rec("blk.connector_no_ff_bias", conn(cx, ltxav.connector_angles(40, 2, 1024))))

    blk = ltxav.BasicAVTransformerBlock(64, 32, 2, 2, 32, 16, 40, 32, True, False, True, True).double()
    fill_params(blk, "blk.")
    m = {"v_mod": tensor((1, 6 * 64), 6.0).double(), "a_mod": tensor((1, 6 * 32), 7.0).double(),
         "av_video": tensor((1, 4 * 64), 8.0).double(), "av_audio": tensor((1, 4 * 32), 9.0).double(),
         "a2v_gate": tensor((1, 64), 10.0).double(), "v2a_gate": tensor((1, 32), 11.0).double()}
    for k, v in m.items():
        lines.append(rec("blk.m." + k, v))
    ov, oa = blk(vx, ax, vctx, actx, m, pe)
    lines += [rec("blk.block_v", ov), rec("blk.block_a", oa)]
    return lines


def catalogue_records(tag, net):
    return [rec("runner.tensor:%s.%s" % (tag, PREFIX + name), torch.tensor(list(reversed(p.shape)), dtype=torch.float64))
            for name, p in net.state_dict().items()]


def net_records():
    lines = []
    video = tensor((1, 8, T, H, W), 12.0).double()
    audio = tensor((1, 8, FR, 16), 13.0).double()
    lines += [rec("net.video", video), rec("net.audio", audio)]

    cfg = small_config()
    net = ltxav.LTXAVModel(cfg).double()
    fill_params(net, PREFIX)
    ctx = tensor((1, 5, 72), 14.0).double()
    v, a = net(video, audio, torch.tensor([0.6]), ctx)
    lines += catalogue_records("a", net)
    lines += [rec("net_a.ctx", ctx), rec("net_a.video_out", v), rec("net_a.audio_out", a)]
    v, _ = net(video, None, torch.tensor([0.6]), ctx)
    lines.append(rec("net_v.video_out", v))
    v, a = net(video, audio, torch.tensor([0.1]), ctx)
    lines += [rec("net_c.video_out", v), rec("net_c.audio_out", a)]

    cfg = small_config(cross_dim=64, prompt_mod=True, keyframe=True, audio_ff_bias=False, video_connector=None,
                       audio_connector=None)
    net = ltxav.LTXAVModel(cfg).double()
    fill_params(net, PREFIX)
    ctx = tensor((1, 6, 96), 15.0).double()
    t = torch.tensor([0.9 - 0.05 * i for i in range(W * H * T)])
    # The step's noise level (0.4) is both streams' sigma; the video timesteps differ token by token.
    v, a = net(video, audio, t, ctx, audio_t=torch.tensor([0.4]), fps=25.0, sigma=torch.tensor([0.4]))
    lines += catalogue_records("b", net)
    lines += [rec("net_b.ctx", ctx), rec("net_b.t", t), rec("net_b.video_out", v), rec("net_b.audio_out", a)]
    # The audio at its own noise level (0.3) beside the video's (0.6).
    v, a = net(video, audio, t, ctx, audio_t=torch.tensor([0.3]), fps=25.0, sigma=torch.tensor([0.6]))
    lines += [rec("net_d.video_out", v), rec("net_d.audio_out", a)]
    # No audio timesteps: the audio runs at the video's noise level, the largest video timestep (0.9).
    v, a = net(video, audio, t, ctx, fps=25.0, sigma=t.max().reshape(1))
    lines += [rec("net_e.video_out", v), rec("net_e.audio_out", a)]

    # Without the prompt AdaLN (use_prompt_adaln_single false): the context shifted by the tables alone.
    cfg = small_config(cross_dim=64, prompt_mod=True, prompt_adaln=False, video_connector=None, audio_connector=None)
    net = ltxav.LTXAVModel(cfg).double()
    fill_params(net, PREFIX)
    ctx = tensor((1, 6, 96), 15.0).double()
    v, a = net(video, audio, torch.tensor([0.6]), ctx)
    lines += catalogue_records("f", net)
    lines += [rec("net_f.video_out", v), rec("net_f.audio_out", a)]

    # The first release's form: 40 caption features through both connectors, then each stream's text
    # projection (to 64 and 32) before the text attentions.
    cfg = small_config(cross_dim=64, caption_channels=40, caption_proj=True,
                       audio_connector=(40, 2, 20, 1, 4, True))
    net = ltxav.LTXAVModel(cfg).double()
    fill_params(net, PREFIX)
    ctx = tensor((1, 5, 40), 16.0).double()
    v, a = net(video, audio, torch.tensor([0.6]), ctx)
    lines += catalogue_records("p", net)
    lines += [rec("net_p.ctx", ctx), rec("net_p.video_out", v), rec("net_p.audio_out", a)]
    return lines


def full_records():
    D, Da = 4096, 2048
    cfg = ltxav.Config(hidden=D, heads=32, head_dim=128, audio_hidden=Da, audio_cross_dim=Da, audio_heads=32,
                       audio_head_dim=64)
    blk = ltxav.BasicAVTransformerBlock(D, Da, 32, 32, 128, 64, 4096, 2048, False, False, True, True)
    for name, p in blk.state_dict().items():
        p.copy_(param_value("full." + name, tuple(p.shape)).float())
    vx, ax = tensor((1, 8, D), 21.0), tensor((1, 4, Da), 22.0)
    vctx, actx = tensor((1, 3, 4096), 23.0), tensor((1, 3, 2048), 24.0)
    m = {"v_mod": tensor((1, 6 * D), 25.0), "a_mod": tensor((1, 6 * Da), 26.0), "av_video": tensor((1, 4 * D), 27.0),
         "av_audio": tensor((1, 4 * Da), 28.0), "a2v_gate": tensor((1, D), 29.0), "v2a_gate": tensor((1, Da), 30.0)}
    pe = {"video": ltxav.video_angles(cfg, 2, 2, 2, 24.0).float(), "audio": ltxav.audio_angles(cfg, 4).float(),
          "audio_cross": ltxav.audio_angles(cfg, 4, cross=True).float(),
          "video_cross": ltxav.video_cross_angles(cfg, 2, 2, 2, 24.0).float()}
    ov, oa = blk(vx, ax, vctx, actx, m, pe)
    return [rec("full.block_v", ov), rec("full.block_a", oa)]


def main():
    if "--full" in sys.argv:
        with open(os.path.join(OUT, "full.txt"), "w") as f:
            f.write("\n".join(full_records()) + "\n")
        return
    os.makedirs(OUT, exist_ok=True)
    cfg = small_config()
    with open(os.path.join(OUT, "blocks.txt"), "w") as f:
        f.write("\n".join(table_records(cfg) + block_records(cfg) + net_records()) + "\n")


if __name__ == "__main__":
    main()
