"""The CLIP byte-level BPE (ViT-L/14 text tower vocabulary) from the published merges text, for
the prompts of the scene set: lower case, whitespace squeezed, words of letters, digits and
punctuation split as the CLIP pattern does (ASCII only), "</w>" at each word's end, start and end
tokens, padded with the end token to 77.
"""
import functools
import re

MERGES = "/work/shared/vocab/clip_merges.txt"
BOS, EOS, LENGTH = 49406, 49407, 77
_PATTERN = re.compile(r"'s|'t|'re|'ve|'m|'ll|'d|[a-z]+|[0-9]|[^\sa-z0-9]+")


def _bytes_to_unicode():
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(ord("¡"), ord("¬") + 1)) + list(range(ord("®"), ord("ÿ") + 1))
    cs = bs[:]
    n = 0
    for b in range(256):
        if b not in bs:
            bs.append(b)
            cs.append(256 + n)
            n += 1
    return dict(zip(bs, (chr(c) for c in cs)))


@functools.lru_cache(maxsize=1)
def _tables(path=MERGES):
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    rules = [tuple(line.split()) for line in lines[1:48895]]
    table = _bytes_to_unicode()
    vocab = list(table.values()) + [v + "</w>" for v in table.values()] + ["".join(r) for r in rules]
    vocab += ["<|startoftext|>", "<|endoftext|>"]
    assert len(vocab) == 49408
    return {t: i for i, t in enumerate(vocab)}, {r: i for i, r in enumerate(rules)}, table


@functools.lru_cache(maxsize=4096)
def _bpe(word):
    encoder, ranks, _ = _tables()
    parts = list(word[:-1]) + [word[-1] + "</w>"]
    while len(parts) > 1:
        pairs = [(ranks.get((a, b), 1 << 30), i) for i, (a, b) in enumerate(zip(parts, parts[1:]))]
        rank, i = min(pairs)
        if rank == 1 << 30:
            break
        a, b = parts[i], parts[i + 1]
        out, j = [], 0
        while j < len(parts):
            if j < len(parts) - 1 and parts[j] == a and parts[j + 1] == b:
                out.append(a + b)
                j += 2
            else:
                out.append(parts[j])
                j += 1
        parts = out
    return tuple(encoder[p] for p in parts)


def tokens(text):
    """Token ids of a text without start and end tokens."""
    _, _, table = _tables()
    text = " ".join(text.split()).lower()
    ids = []
    for w in _PATTERN.findall(text):
        ids += _bpe("".join(table[b] for b in w.encode("utf-8")))
    return ids


def encode(text):
    """77 ids: start, the text's tokens (cut to 75), end, end-token padding."""
    ids = [BOS] + tokens(text)[:LENGTH - 2] + [EOS]
    return ids + [EOS] * (LENGTH - len(ids))


if __name__ == "__main__":
    for p in ("a red circle on a blue background", "a small yellow star at the top left", ""):
        print(p, tokens(p))
