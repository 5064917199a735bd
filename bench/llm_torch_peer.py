#!/usr/bin/python3
"""PyTorch peer of bench/bench_llm.cpp: one Qwen3-shaped decoder layer (hidden 2560, 32 query and 8
key/value heads of 128, q/k norms, MLP 9728, rotary base 1e6) of tools/sdref/llm.py with random
weights over one sequence of TOKENS tokens, on the CPU in float32 and bfloat16 (the forms of
peer_util.report_modes).

Run: /usr/bin/python3 bench/llm_torch_peer.py --tokens 256 --repeats 5 --threads 4
Prints "torch qwen3 layer <form>: <best> s/call best, ..." per form, after a line naming the tokens.
"""
import torch

import peer_util  # first: it puts tools/ on the path
from sdref import llm  # noqa: E402


def main():
    a = peer_util.parse_args(("--tokens", 256), repeats=5)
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
    print("torch qwen3 layer over %d tokens, %d threads" % (a.tokens, a.threads), flush=True)
    peer_util.report_modes("qwen3 layer", [sd], [], lambda _: llm.forward(arch, sd, 1, ids), a.repeats, load=False)


if __name__ == "__main__":
    main()
