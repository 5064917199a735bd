#!/usr/bin/python3
"""PyTorch peer of bench/bench_llada_image.cpp: the LLaDA-Image network of tools/sdref/llada_image.py
at its published widths (hidden 3840 = 30 heads of 128, feed-forward 10240, caption width 2560,
128 latent channels) with --layers main layers and one layer per refiner, random weights, on the
CPU in float32 and bfloat16 (the forms of peer_util.report_modes), one text-to-image call for --text caption rows and a --side x --side latent.

Run: /usr/bin/python3 bench/llada_image_peer.py --layers 1 --side 16 --text 320 --repeats 2 --threads 4
Prints "torch llada_image t2i F32: <best> s/call best, <mean> s/call mean of <n> (first call <s> s)".
"""

import torch

import peer_util  # first: it puts tools/ on the path
from sdref.llada_image import LLaDAImageNet, shapes


def main():
    a = peer_util.parse_args(("--layers", 1), ("--side", 16), ("--text", 320), repeats=2)
    torch.manual_seed(1)
    # the text-to-image call reads neither the SigVQ refiner nor the semantic embedders
    sd = {k: torch.empty(s).uniform_(-0.02, 0.02)
          for k, s in shapes(3840, 128, 128, 2560, 4096, a.layers, 1).items()
          if not k.startswith(("sigvq_refiner", "semantic_embedder"))}
    net = LLaDAImageNet(sd, 3840, a.layers, 1)
    x = torch.randn(128, a.side, a.side)
    y = torch.randn(a.text, 2560)
    peer_util.report_modes("llada_image t2i", [sd], [x, y], lambda _, x, y: net.text_to_image(x, 500.0, y), a.repeats,
                           load=False)


if __name__ == "__main__":
    main()
