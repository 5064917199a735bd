#!/usr/bin/python3
"""PyTorch peer of the LTX audio autoencoder bench: tools/sdref/ltx_audio.py at the published widths
with random weights (anti-aliasing filters a flat 12-tap average), on the CPU in float32 and bfloat16 (the forms of peer_util.report_modes); decodes of an
audio latent of N frames without and with the bandwidth extension.

Run: /usr/bin/python3 bench/ltx_audio_vae_peer.py --frames 25 --repeats 2 --threads 8
"""
import torch

from peer_util import parse_args, report_modes
from sdref.ltx_audio import Config, LTXAudio


def main():
    a = parse_args(("--frames", 25), repeats=2)
    g = torch.Generator().manual_seed(2)
    z = torch.randn((1, 8, a.frames, 16), generator=g)
    for bwe in (False, True):
        model = LTXAudio(Config(has_bwe=bwe)).float().eval()
        for name, p in model.state_dict().items():
            if name.endswith(".filter"):
                p.fill_(1.0 / 12)
            else:
                p.copy_((torch.rand(p.shape, generator=g) * 2 - 1) * 0.02)
        out = model(z)
        report_modes("ltx audio decode %d frames -> %d samples at %d" % (a.frames, out.shape[-1], 48000 if bwe else 16000),
                     [model], [z], lambda _, z: model(z), a.repeats)


if __name__ == "__main__":
    main()
