#!/usr/bin/python3
"""Fixture of PuLID identity conditioning in a whole Flux network (tests/data/flux/pulid.txt).

The PyTorch reference of the Flux network (tools/sdref/flux.py) with PuLID's cross-attention as
published: after every second double-stream block (0, 2, ...) the image tokens get
weight x PerceiverAttentionCA(identity, img) added, and after every fourth single-stream block
(0, 4, ...) the image part of the joined stream gets the same, the text tokens untouched; the
cross-attention blocks are numbered in that order. Each block is PerceiverAttentionCA(E, 128, 16,
2048): layer-normed identity tokens [2048] give keys and values, layer-normed image tokens the
queries, 16 heads of 128 scaled by 128^-1/4 on both sides.

A FLUX.1-dev layout of width 128 (one head) with 3 double and 5 single blocks, so four PuLID
blocks follow double blocks 0, 2 and single blocks 0, 4. Format and fills as in
tools/gen_flux_goldens.py. Records:
    x, context, y, identity   inputs (identity: 5 tokens of 2048, mean 2)
    output                    weight 1
    output_weight             weight -0.6
    output_plain              no identity

Run: /usr/bin/python3 tools/gen_pulid_goldens.py
"""
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sdref import flux as fx  # noqa: E402
from sdref.fill import fill  # noqa: E402
from gen_flux_goldens import PREFIX, Writer, inp, ids_of, runner_sized  # noqa: E402

torch.set_grad_enabled(False)


def main():
    w = Writer("pulid.txt")
    p = runner_sized(in_channels=64, out_channels=64, vec_in_dim=768, guidance_embed=True, depth=3,
                     depth_single_blocks=5, pulid=True)
    net = fx.Flux(p).double()
    assert len(net.pulid_ca) == 4
    w.params(net, PREFIX)
    x = inp(w, "x", (1, 16, 4, 6), 1.0)
    ctx = inp(w, "context", (1, 4, 32), 2.0)
    y = inp(w, "y", (1, 768), 3.0)
    ident = torch.from_numpy(fill(5 * 2048, 8.0).reshape(1, 5, 2048)).double() + 2.0
    w.value("identity", ident)
    t = torch.tensor([0.6], dtype=torch.float64)
    g = torch.tensor([3.5], dtype=torch.float64)
    ids = ids_of(fx.text_ids(4, 3), fx.image_ids(4, 6, 2, 3))
    w.value("output", net.forward_latent(x, ids, ctx, t, y, g, identity=ident, identity_weight=1.0))
    w.value("output_weight", net.forward_latent(x, ids, ctx, t, y, g, identity=ident, identity_weight=-0.6))
    w.value("output_plain", net.forward_latent(x, ids, ctx, t, y, g))
    w.close()


if __name__ == "__main__":
    main()
