#!/usr/bin/python3
"""Goldens of the families' published default noise schedules
(tests/data/sampling/family_schedule_goldens.txt), worked in double precision from the makers'
pipelines as diffusers publishes them.

All start from the n linear levels linspace(1, 1/n, n) and end with an appended 0:
- Qwen Image: an exponential shift e^mu / (e^mu + (1/t - 1)) with mu linear in the transformer's
  token count through (256, 0.5) and (8192, 0.9), then the levels stretched so that the last one
  lands on 0.02 (1 - t scaled by (1 - t_last) / (1 - 0.02)).
- Krea 2: the exponential shift with mu through (256, 0.5) and (6400, 1.15); the distilled
  (turbo) checkpoint the fixed mu 1.15.
- Z-Image: the static shift 3 t / (1 + 2 t) (the maker's first release asked for one step more,
  linspace(1, 0, n + 1), whose last step at 0 changes nothing).
- Lens: the Flux.2 empirical mu of the token count and the step count: for up to 4300 tokens
  mu = a n + b through (10, 8.73809524e-05 L + 1.89833333) and (200, 0.00016927 L + 0.45666666),
  above that 0.00016927 L + 0.45666666; the exponential shift.

- ERNIE Image: linspace(1, 0, n + 1) without its last level (the same n levels 1 .. 1/n) under the
  scheduler's static shift 4: 4 t / (1 + 3 t).
- Qwen Image Layered: the same levels under the exponential shift with mu = sqrt(L / 256), L the
  reference picture's latent tokens (a 640 x 640 picture: (640 / 16)^2 = 1600 tokens, mu 2.5),
  stretched to the last level 0.02 as Qwen Image's.

A 1024 x 1024 picture is (1024 / 16)^2 = 4096 tokens for Qwen Image, Krea 2, Z-Image and Lens (8x
latents in 2 x 2 patches, or 16x latents of one-cell tokens).

The "defaults" line: the guidance scale each published pipeline takes when the caller gives none
(the default of `guidance_scale` in the pipelines' __call__): ERNIE Image 4.0, Chroma 5.0, Flux.2
klein 4.0, PixArt-α and PixArt-Σ 4.5, SD3 7.0; then the autoencoders' latent scales the PixArt
pipelines load (PixArt-α: the SD 1.x autoencoder, scaling_factor 0.18215; PixArt-Σ: the SDXL
autoencoder, 0.13025); then Qwen Image Layered's mu for a 640 x 640 reference.

The "guidance_<family>" lines: each family's guidance where the caller gives none, as three values:
the text scale in the usual form uncond + s (cond - uncond), the reference picture's scale (the
Instruct-Pix2Pix kinds' `image_guidance_scale`; 1 elsewhere) and the value a guidance-distilled
network embeds (3.5 where the family has none of its own). From the pipelines' __call__ defaults:
- SD 1.x and 2.x (text, inpainting, tiny UNets): StableDiffusionPipeline and its inpainting
  pipeline, guidance_scale 7.5; Instruct-Pix2Pix 7.5 with image_guidance_scale 1.5.
- SDXL (and the SDXL-network Vega and SSD-1B files): StableDiffusionXLPipeline 5.0; its
  inpainting pipeline 7.5; SDXL Instruct-Pix2Pix 5.0 with image_guidance_scale 1.5.
- SD3: 7.0.
- Flux.1 (dev; schnell has no guidance input): FluxPipeline true_cfg_scale 1.0 (one pass per
  step) and the embedded guidance_scale 3.5; Flux Fill: embedded 30.0; Flux Control: embedded 3.5.
- Flux.2 (dev): Flux2Pipeline runs no classifier-free guidance and embeds guidance_scale 4.0.
- Chroma: ChromaPipeline guidance_scale 5.0; its transformer gives the approximator the guidance
  value 0 whatever the caller asks (CombinedTimestepTextProjChromaEmbeddings).
- Qwen Image and Qwen Image Layered: true_cfg_scale 4.0.
- Flux.2 klein 4.0, ERNIE Image 4.0, PixArt-alpha and -Sigma 4.5, Ovis Image 5.0, LongCat-Image 4.5.
- Boogu Image: the maker's pipeline (boogu/pipelines/boogu/pipeline_boogu.py) text_guidance_scale
  4.0, image_guidance_scale 1.0 (its step-distilled turbo pipeline runs without guidance).
- Z-Image (guidance_scale 5.0) and Krea 2 (4.5) publish g of cond + g (cond - uncond), which is the
  usual form with s = g + 1: 6.0 and 5.5.
- Any other kind: 7.0, 1, 3.5 (the engine's common defaults).

Run with Debian's python: /usr/bin/python3 tools/gen_family_schedule_goldens.py
"""
import math
import os

import numpy as np

OUT = os.path.join(os.path.dirname(__file__), "..", "tests", "data", "sampling", "family_schedule_goldens.txt")


def linear_mu(tokens, base_seq, max_seq, base_shift, max_shift):
    m = (max_shift - base_shift) / (max_seq - base_seq)
    return tokens * m + (base_shift - m * base_seq)


def exponential_shift(t, mu):
    return math.exp(mu) / (math.exp(mu) + (1.0 / t - 1.0))


def levels(n):
    return np.linspace(1.0, 1.0 / n, n, dtype=np.float64)


def stretch_to_terminal(s, terminal):
    one_minus = 1.0 - s
    scale = one_minus[-1] / (1.0 - terminal)
    return 1.0 - one_minus / scale


def qwen_image(n, tokens):
    s = exponential_shift(levels(n), linear_mu(tokens, 256, 8192, 0.5, 0.9))
    return list(stretch_to_terminal(s, 0.02)) + [0.0]


def krea2(n, tokens, distilled):
    mu = 1.15 if distilled else linear_mu(tokens, 256, 6400, 0.5, 1.15)
    return list(exponential_shift(levels(n), mu)) + [0.0]


def z_image(n):
    t = levels(n)
    return list(3.0 * t / (1.0 + 2.0 * t)) + [0.0]


def flux2_mu(tokens, n):
    if tokens > 4300:
        return 0.00016927 * tokens + 0.45666666
    m200 = 0.00016927 * tokens + 0.45666666
    m10 = 8.73809524e-05 * tokens + 1.89833333
    a = (m200 - m10) / 190.0
    return a * n + (m200 - 200.0 * a)


def lens(n, tokens):
    return list(exponential_shift(levels(n), flux2_mu(tokens, n))) + [0.0]


def ernie_image(n):
    t = levels(n)
    return list(4.0 * t / (1.0 + 3.0 * t)) + [0.0]


def layered_mu(reference_tokens):
    return math.sqrt(reference_tokens / 256.0)


def qwen_layered(n, reference_tokens):
    s = exponential_shift(levels(n), layered_mu(reference_tokens))
    return list(stretch_to_terminal(s, 0.02)) + [0.0]


GUIDANCE = {"ernie_image": 4.0, "chroma": 5.0, "flux2_klein": 4.0, "pixart": 4.5, "sd3": 7.0}
LATENT_SCALE = {"pixart_alpha": 0.18215, "pixart_sigma": 0.13025}

# Published (guidance_scale, image_guidance_scale, embedded guidance); None: not the family's.
# `offset` marks the families whose published form is cond + g (cond - uncond).
PUBLISHED_GUIDANCE = {
    "sd1": (7.5, None, None),
    "sd1_pix2pix": (7.5, 1.5, None),
    "sd2": (7.5, None, None),
    "sdxl": (5.0, None, None),
    "sdxl_inpaint": (7.5, None, None),
    "sdxl_pix2pix": (5.0, 1.5, None),
    "sd3": (7.0, None, None),
    "flux": (1.0, None, 3.5),
    "flux_fill": (1.0, None, 30.0),
    "flux_controls": (1.0, None, 3.5),
    "flux2": (1.0, None, 4.0),
    "chroma": (5.0, None, 0.0),
    "qwen_image": (4.0, None, None),
    "qwen_image_layered": (4.0, None, None),
    "flux2_klein": (4.0, None, None),
    "ernie_image": (4.0, None, None),
    "pixart": (4.5, None, None),
    "ovis_image": (5.0, None, None),
    "longcat_image": (4.5, None, None),
    "boogu_image": (4.0, None, None),
    "z_image": (5.0, None, None),
    "krea2": (4.5, None, None),
    "other": (7.0, None, None),
}
OFFSET_FORM = {"z_image", "krea2"}


def usual_guidance(family):
    txt, img, embedded = PUBLISHED_GUIDANCE[family]
    if family in OFFSET_FORM:
        txt += 1.0
    return [txt, 1.0 if img is None else img, 3.5 if embedded is None else embedded]


def main():
    lines = []

    def put(name, vals):
        lines.append("%s %d %s" % (name, len(vals), " ".join("%.12g" % float(v) for v in vals)))

    tokens = (1024 // 16) ** 2
    for n in (4, 20):
        put("qwen_image_1024_%d" % n, qwen_image(n, tokens))
        put("krea2_base_1024_%d" % n, krea2(n, tokens, False))
        put("krea2_distilled_1024_%d" % n, krea2(n, tokens, True))
        put("z_image_1024_%d" % n, z_image(n))
    for n in (4, 50):
        put("lens_1024_%d" % n, lens(n, tokens))
    put("mu", [linear_mu(tokens, 256, 8192, 0.5, 0.9), linear_mu(tokens, 256, 6400, 0.5, 1.15), flux2_mu(tokens, 50)])
    for n in (8, 20, 50):
        put("ernie_image_%d" % n, ernie_image(n))
    reference = (640 // 16) ** 2
    for n in (4, 20, 50):
        put("qwen_layered_640_%d" % n, qwen_layered(n, reference))
    put("defaults", [GUIDANCE[k] for k in ("ernie_image", "chroma", "flux2_klein", "pixart", "sd3")] +
        [LATENT_SCALE["pixart_alpha"], LATENT_SCALE["pixart_sigma"], layered_mu(reference)])
    for family in PUBLISHED_GUIDANCE:
        put("guidance_" + family, usual_guidance(family))
    with open(OUT, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
