"""Weight deltas of LoRA-family adapters, written from the published formats.

Shapes follow PyTorch: a linear weight is (out, in), a kernel (out, in, kh, kw).
- LoRA / LoCon: lora_down (r, in[, kh, kw]), lora_up (out, r[, 1, 1]), optional lora_mid
  (r, r, kh, kw) Tucker core; delta = up @ down, scaled by alpha / r (or the stored scale).
- LoHa: (w1_a @ w1_b) * (w2_a @ w2_b), w*_a (out, r), w*_b (r, in*kh*kw); scaled by alpha / r.
- LoKr: kron(W1, W2), W = w or w_a @ w_b; W2 may be a kernel (out2, in2, kh, kw).
  Scale alpha / r with r the rank of the factorised W2 (else of W1); 1 when no factor pair or r = 1.
"""
import torch


def lora_delta(down, up, alpha=None, mid=None, scale=None):
    r = down.shape[0]
    if mid is None:
        d = up.flatten(1) @ down.flatten(1)
    else:
        # W[o, i, k, l] = sum_ab up[o, a] mid[a, b, k, l] down[b, i]
        d = torch.einsum("abkl,oa,bi->oikl", mid, up.flatten(1), down.flatten(1))
    if scale is not None:
        s = scale
    elif alpha is not None:
        s = alpha / r
    else:
        s = 1.0
    return d * s


def loha_delta(w1_a, w1_b, w2_a, w2_b, alpha=None):
    r = w1_b.shape[0]
    d = (w1_a @ w1_b) * (w2_a @ w2_b)
    return d * (alpha / r if alpha is not None else 1.0)


def lokr_delta(w1=None, w1_a=None, w1_b=None, w2=None, w2_a=None, w2_b=None, alpha=None, kernel=None):
    """kernel: (kh, kw) when W2 is a convolution kernel given as factors."""
    W1 = w1 if w1 is not None else w1_a @ w1_b
    if w2 is not None:
        W2 = w2
    else:
        W2 = w2_a @ w2_b.flatten(1)
        if w2_b.dim() == 4:
            W2 = W2.reshape(w2_a.shape[0], w2_b.shape[1], w2_b.shape[2], w2_b.shape[3])
    r = 1
    if w2 is None:
        r = w2_b.shape[0]
    elif w1 is None:
        r = w1_b.shape[0]
    s = alpha / r if (alpha is not None and r != 1) else 1.0
    if W2.dim() == 4 and W1.dim() == 2:
        W1 = W1[:, :, None, None]
    return torch.kron(W1, W2) * s
