#!/usr/bin/python3
"""PyTorch peer of bench/bench_llm.cpp: one Qwen3-shaped decoder layer (hidden 2560, 32 query and 8
key/value heads of 128, q/k norms, MLP 9728, rotary base 1e6) of tools/sdref/llm.py with random
weights, in float32 on the CPU, over one sequence of TOKENS tokens.

Run: /usr/bin/python3 bench/llm_torch_peer.py --tokens 256 --repeats 5 --threads 4
Prints "torch qwen3 layer <tokens> tokens: <best> s best, <mean> s mean, <tokens/s> tokens/s".
"""
import argparse
import os
import sys
import time

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
from sdref import llm  # noqa: E402

torch.set_grad_enabled(False)
torch.set_flush_denormal(True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tokens", type=int, default=256)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--threads", type=int, default=4)
    a = ap.parse_args()
    torch.set_num_threads(a.threads)
    arch = llm.ARCHS["qwen3"]
    hidden, inter, vocab = 2560, 9728, 1024
    H, K, d = arch.heads, arch.kv_heads, arch.head_dim
    shapes = {"model.embed_tokens.weight": (vocab, hidden), "model.norm.weight": (hidden,)}
    p = "model.layers.0."
    shapes.update({p + "self_attn.q_proj.weight": (H * d, hidden), p + "self_attn.k_proj.weight": (K * d, hidden),
                   p + "self_attn.v_proj.weight": (K * d, hidden), p + "self_attn.o_proj.weight": (hidden, H * d),
                   p + "self_attn.q_norm.weight": (d,), p + "self_attn.k_norm.weight": (d,),
                   p + "input_layernorm.weight": (hidden,), p + "post_attention_layernorm.weight": (hidden,),
                   p + "mlp.gate_proj.weight": (inter, hidden), p + "mlp.up_proj.weight": (inter, hidden),
                   p + "mlp.down_proj.weight": (hidden, inter)})
    g = torch.Generator().manual_seed(3)
    sd = {k: ((torch.rand(s, generator=g) * 2 - 1) * 0.02) if len(s) > 1 else torch.ones(s) for k, s in shapes.items()}
    ids = [(i * 613 + 7) % vocab for i in range(a.tokens)]
    llm.forward(arch, sd, 1, ids)  # warm-up
    times = []
    for _ in range(a.repeats):
        t0 = time.perf_counter()
        llm.forward(arch, sd, 1, ids)
        times.append(time.perf_counter() - t0)
    best, mean = min(times), sum(times) / len(times)
    print(f"torch qwen3 layer {a.tokens} tokens: {best:.4f} s best, {mean:.4f} s mean, "
          f"{a.tokens / best:.1f} tokens/s (float32, {a.threads} threads)")


if __name__ == "__main__":
    main()
