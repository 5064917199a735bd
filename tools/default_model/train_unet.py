"""Trains the default model's UNet (SD 1.x layout and names, model_channels 64 by default) and the learned
parts of its text tower on the default autoencoder's latents of freshly drawn scene pictures: epsilon
prediction under the SD 1.x scaled-linear schedule (beta 0.00085 .. 0.012, 1000 steps), the empty
prompt in place of the prompt for 10 % of the samples (classifier-free guidance). The network
normalises with the engine's group-norm epsilon so that both compute the same function. The
cross-attention keys and values are trained on the text tower's subspace coordinates and expanded
to the 768 widths by expand_unet. Only the blocks in ACTIVE are trained (unless --all-blocks).
Checkpoints every few minutes; --resume continues from the last one (with the --lr given then).

One thread runs far faster than several on a busy machine (the threads wait for each other at
every small operation). At model_channels 64 a learning rate of 1e-3 diverges after about 900
steps; continue from the last checkpoint before that with 3e-4:

    OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 /usr/bin/python3 tools/default_model/train_unet.py \
        --out models/work/unet.pt --minutes 30 --batch 32 --lr 1e-3 --seed 2 --threads 1 --text-layers 0
    OPENBLAS_NUM_THREADS=1 OMP_NUM_THREADS=1 /usr/bin/python3 tools/default_model/train_unet.py \
        --out models/work/unet.pt --minutes 30 --batch 32 --lr 3e-4 --seed 5 --threads 1 --text-layers 0 --resume
    /usr/bin/python3 tools/default_model/export_default.py --unet models/work/unet.pt --out models/default
    /usr/bin/python3 tools/default_model/sample_reference.py
"""
import argparse
import copy
import os
import sys
import time
import types

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
from default_model import clip_bpe, compact  # noqa: E402
from default_model.scenes import batch  # noqa: E402
from default_model.text_tower import LAYERS, PREFIX as TEXT_PREFIX, RANK, TextTower, used_ids  # noqa: E402
from sdref.unet import ENGINE_NORM_EPS, ResBlock, SpatialTransformer, UNet, sd1_config  # noqa: E402

# At least 64: the UNet's norms have 32 groups, and with one channel a group (model_channels 32)
# every norm of the first level removes each channel's mean over the picture, so the network can
# neither see nor give out a colour over the whole picture (the noise's channel means at the first
# sampling step), and its pictures are off by a colour that no later step mends.
MODEL_CHANNELS = 64


def make_unet(context_dim=RANK, channels=MODEL_CHANNELS):
    return UNet(**sd1_config(model_channels=channels, context_dim=context_dim), norm_eps=ENGINE_NORM_EPS)


# Blocks that are trained; every other residual block keeps only its skip path (its last
# convolution is zero) and every other transformer is skipped (its output projection is zero), so
# they are exact identities in the full network and cost nothing in training.
ACTIVE = ("input_blocks.1.", "input_blocks.4.", "input_blocks.7.", "middle_block.0.", "middle_block.1.",
          "output_blocks.3.", "output_blocks.6.", "output_blocks.9.")


def _is_active(name):
    return any((name + ".").startswith(a) for a in ACTIVE)


def _is_identity_param(block, rest, m):
    """Whether parameter `rest` of an idle block must stay zero for the block to be an identity."""
    if isinstance(m, ResBlock):
        return rest.startswith("out_layers.3.")
    return rest.startswith("proj_out.")


def revive_idle(unet, fresh):
    """For training every block from a state whose idle blocks are all zero (dead: no gradient
    reaches them): gives their inner parameters `fresh`'s initial values, keeping the last
    convolution of a residual block and a transformer's output projection zero, so each block is
    still an identity but learns."""
    modules = dict(unet.named_modules())
    idle = [n for n, m in modules.items() if isinstance(m, (ResBlock, SpatialTransformer)) and not _is_active(n)]
    state, init = unet.state_dict(), fresh.state_dict()
    for k in state:
        block = next((b for b in idle if k.startswith(b + ".")), None)
        if block is None or k.startswith(block + ".skip_connection."):
            continue
        rest = k[len(block) + 1:]
        if not _is_identity_param(block, rest, modules[block]):
            state[k] = init[k].clone()
    unet.load_state_dict(state)


def warm_start(manifest, unet, text):
    """Loads the UNet and the token and position rows of a shipped default model (compact
    storage) into subspace-trained networks; trained text layers the model lacks start as
    identities."""
    full = compact.load_model(manifest, "sd1")
    q = text.q
    state = {}
    for k, v in full.items():
        if k.startswith("model.diffusion_model."):
            k = k[len("model.diffusion_model."):]
            if ".attn2.to_k." in k or ".attn2.to_v." in k:
                v = v @ q
            state[k] = v
    unet.load_state_dict(state)
    with torch.no_grad():
        text.rows.copy_(full[TEXT_PREFIX + "embeddings.token_embedding.weight"][text.ids] @ q)
        text.positions.copy_(full[TEXT_PREFIX + "embeddings.position_embedding.weight"] @ q)
        for i, layer in enumerate(text.layers):
            p = TEXT_PREFIX + f"encoder.layers.{i}."
            if full[p + "self_attn.out_proj.weight"].any() or full[p + "mlp.fc2.weight"].any():
                w = layer.qkv.shape[1]
                for j, n in enumerate(("q_proj", "k_proj", "v_proj")):
                    layer.qkv[j].copy_(full[p + f"self_attn.{n}.weight"][:w] @ q)
                    layer.qkv_bias[j].copy_(full[p + f"self_attn.{n}.bias"][:w])
                layer.out.copy_(q.T @ full[p + "self_attn.out_proj.weight"][:, :w])
                layer.out_bias.copy_(q.T @ full[p + "self_attn.out_proj.bias"])
                m = layer.fc1.shape[0]
                layer.fc1.copy_(full[p + "mlp.fc1.weight"][:m] @ q)
                layer.fc1_bias.copy_(full[p + "mlp.fc1.bias"][:m])
                layer.fc2.copy_(q.T @ full[p + "mlp.fc2.weight"][:, :m])
                layer.fc2_bias.copy_(q.T @ full[p + "mlp.fc2.bias"])


def widen(small, big, noise=0.02, seed=0):
    """Loads into `big` (a UNet twice as wide) the state of `small` with every channel doubled:
    channel i of a widened dimension becomes channels 2i and 2i + 1, an input dimension's weights
    are halved, the queries are scaled by 1 / sqrt(2) (the heads' width doubles) and the first
    time-embedding layer reads the wide sinusoids' even frequencies, which are the narrow ones. Each
    32-group norm then sees a channel pair in place of each channel, so the wide network computes
    the narrow one's function (to about 4e-6); `noise` (relative to each tensor's spread) on the
    second copy breaks the pairs' symmetry so that training can give them different means. The
    pairs part slowly: from the model_channels 32 model with noise 0.02 or 0.15, 200 steps left the
    error of the noise estimate's channel means where it was, while training from scratch halves it
    in 250 steps."""
    g = torch.Generator().manual_seed(seed)
    state = {}
    bs = big.state_dict()
    for k, v in small.state_dict().items():
        shape = bs[k].shape
        if k == "time_embed.0.weight":
            w = torch.zeros(shape)
            half_small, half_big = v.shape[1] // 2, shape[1] // 2
            rows = v.repeat_interleave(2, dim=0)
            w[:, 0:2 * half_small:2] = rows[:, :half_small]
            w[:, half_big:half_big + 2 * half_small:2] = rows[:, half_small:]
            state[k] = w
            continue
        w = v
        if w.dim() >= 1 and shape[0] == 2 * w.shape[0]:
            w = w.repeat_interleave(2, dim=0)
        if w.dim() >= 2 and shape[1] == 2 * w.shape[1]:
            w = w.repeat_interleave(2, dim=1) / 2
        assert w.shape == shape, (k, tuple(v.shape), tuple(shape))
        if k.endswith(".to_q.weight"):
            w = w / 2 ** 0.5
        if w.shape[0] == 2 * v.shape[0] and noise > 0 and w.numel() > 1 and w.std() > 0:
            d = torch.randn(w.shape, generator=g) * noise * float(w.std())
            d[0::2] = 0
            w = w + d
        state[k] = w.contiguous()
    big.load_state_dict(state)


def make_lite(unet):
    """Turns the blocks outside ACTIVE into identities (skip path only). Returns their names."""
    idle = []
    for name, m in unet.named_modules():
        if isinstance(m, ResBlock) and not _is_active(name):
            m.forward = types.MethodType(lambda self, x, emb: self.skip_connection(x), m)
            idle.append(name)
        elif isinstance(m, SpatialTransformer) and not _is_active(name):
            m.forward = types.MethodType(lambda self, x, context: x, m)
            idle.append(name)
    return idle


def idle_state(state, idle):
    """The state with the idle blocks set to identities: norms 1 / 0, everything else zero except
    a residual block's skip convolution."""
    out = dict(state)
    for k, v in state.items():
        block = next((b for b in idle if k.startswith(b + ".")), None)
        if block is None or k.startswith(block + ".skip_connection."):
            continue
        rest = k[len(block) + 1:]
        is_norm = (rest.startswith("in_layers.0.") or rest.startswith("out_layers.0.") or rest.startswith("norm.")
                   or ".norm" in rest)
        out[k] = torch.ones_like(v) if (is_norm and k.endswith(".weight")) else torch.zeros_like(v)
    return out


def expand_unet(state, q):
    """The subspace-trained UNet's state with 768-wide cross-attention keys and values."""
    out = {}
    for k, v in state.items():
        if ".attn2.to_k." in k or ".attn2.to_v." in k:
            v = v @ q.T
        out[k] = v
    return out


def alphas_cumprod():
    betas = torch.linspace(0.00085 ** 0.5, 0.012 ** 0.5, 1000, dtype=torch.float64) ** 2
    return torch.cumprod(1 - betas, 0).float()


def scene_latents(pics):
    """Scaled latents of pictures uint8 [N, 64, 64, 3] under the default autoencoder's encoder,
    which takes the mean colour of each 8 x 8 block (in [-1, 1]) to the first three channels."""
    x = torch.from_numpy(pics).permute(0, 3, 1, 2).float() / 127.5 - 1.0
    z = F.avg_pool2d(x, 8)
    return torch.cat([z, torch.zeros_like(z[:, :1])], dim=1)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--minutes", type=float, default=50)
    ap.add_argument("--seed", type=int, default=2)
    ap.add_argument("--data-seed", type=int, default=1)
    ap.add_argument("--batch", type=int, default=64)
    ap.add_argument("--lr", type=float, default=4e-4)
    ap.add_argument("--threads", type=int, default=1)
    ap.add_argument("--channels", type=int, default=MODEL_CHANNELS, help="model_channels of the UNet")
    ap.add_argument("--resume", action="store_true")
    ap.add_argument("--all-blocks", action="store_true", help="train every block, not only ACTIVE")
    ap.add_argument("--text-layers", type=int, default=LAYERS, help="trained text-tower layers")
    ap.add_argument("--warm", default="", help="start from this default model's manifest.json")
    ap.add_argument("--widen-from", type=int, default=0,
                    help="the --warm model's UNet width, when --channels is twice it: start from it widened")
    ap.add_argument("--widen-noise", type=float, default=0.02, help="symmetry-breaking noise of the widening")
    ap.add_argument("--x0-weight", type=float, default=0.0,
                    help="weight each sample's loss by 1 + min((1 - abar) / abar, this): the error of the implied "
                         "x0, which decides a few-step sampler's first steps, counts at high noise (0: plain)")
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    torch.set_flush_denormal(True)
    torch.manual_seed(a.seed)
    t0 = time.time()
    empty = torch.tensor(clip_bpe.encode(""))
    text = TextTower(used_ids(a.data_seed), layers=a.text_layers)
    unet = make_unet(channels=a.channels)
    if a.warm and a.widen_from:
        narrow = make_unet(channels=a.widen_from)
        warm_start(a.warm, narrow, text)
        widen(narrow, unet, noise=a.widen_noise)
    elif a.warm:
        warm_start(a.warm, unet, text)
        if a.all_blocks:
            revive_idle(unet, make_unet(channels=a.channels))
    params = list(unet.parameters()) + list(text.parameters())
    opt = torch.optim.AdamW(params, lr=a.lr, weight_decay=0.0)
    ema_unet, ema_text = copy.deepcopy(unet), copy.deepcopy(text)
    idle = [] if a.all_blocks else make_lite(unet)
    step, avg = 0, None
    ckpt = a.out + ".ckpt"
    if a.resume and os.path.exists(ckpt):
        c = torch.load(ckpt)
        unet.load_state_dict(c["unet"])
        text.load_state_dict(c["text"])
        ema_unet.load_state_dict(c["ema_unet"])
        ema_text.load_state_dict(c["ema_text"])
        opt.load_state_dict(c["opt"])
        step, avg = c["step"], c["loss"]
        print(f"resumed at step {step}", flush=True)
    ac = alphas_cumprod()
    deadline, last = time.time() + a.minutes * 60, time.time()

    def save(path):
        torch.save({"unet": unet.state_dict(), "text": text.state_dict(), "ema_unet": ema_unet.state_dict(),
                    "ema_text": ema_text.state_dict(), "opt": opt.state_dict(), "step": step, "loss": avg,
                    "text_layers": a.text_layers, "all_blocks": a.all_blocks, "channels": a.channels}, path)

    while time.time() < deadline:
        prompts, pics = batch(a.data_seed, step * a.batch, a.batch)
        x0 = scene_latents(pics)
        tok = torch.tensor([clip_bpe.encode(p) for p in prompts])
        tok[torch.rand(a.batch) < 0.1] = empty
        t = torch.randint(0, 1000, (a.batch,))
        noise = torch.randn_like(x0)
        abar = ac[t][:, None, None, None]
        xt = abar.sqrt() * x0 + (1 - abar).sqrt() * noise
        for g in opt.param_groups:
            g["lr"] = a.lr * min(1.0, (step + 1) / 100)
        err = ((unet(xt, t, text(tok)) - noise) ** 2).mean(dim=(1, 2, 3))
        if a.x0_weight > 0:
            w = 1 + torch.clamp((1 - abar.flatten()) / abar.flatten(), max=a.x0_weight)
            loss = (w * err).sum() / w.sum()
        else:
            loss = err.mean()
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(params, 1.0)
        opt.step()
        step += 1
        decay = min(0.995, (1 + step) / (10 + step))
        with torch.no_grad():
            for e, p in zip(list(ema_unet.parameters()) + list(ema_text.parameters()), params):
                e.mul_(decay).add_(p, alpha=1 - decay)
        avg = loss.item() if avg is None else 0.99 * avg + 0.01 * loss.item()
        if step % 20 == 0:
            print(f"step {step} loss {avg:.4f} t {time.time() - t0:.0f}s", flush=True)
        if time.time() - last > 180:
            save(ckpt)
            last = time.time()
    save(ckpt)
    torch.save({"unet": idle_state(ema_unet.state_dict(), idle), "text": ema_text.state_dict(), "step": step, "loss": avg,
                "text_layers": a.text_layers, "all_blocks": a.all_blocks, "channels": a.channels}, a.out)
    print(f"done: steps {step}, final loss {avg:.4f}, wall {time.time() - t0:.0f}s", flush=True)


if __name__ == "__main__":
    main()
