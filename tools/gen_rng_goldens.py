#!/usr/bin/python3
"""Golden values for the three random generators (tests/data/sampling/rng_goldens.txt).

Independent of the engine code: MT19937 words come from numpy's MT19937 bit
generator (legacy seeding = the reference init_genrand), Philox4x32-10 and the
minimal-standard generator are written here from their published definitions,
and the normal transforms are evaluated with numpy in the stated precisions.

Run with Debian's python: /usr/bin/python3 tools/gen_rng_goldens.py
Output lines: "<name> <count> <values...>", floats printed with 9 significant digits.
"""
import math
import os

import numpy as np

f32 = np.float32
OUT = os.path.join(os.path.dirname(__file__), "..", "tests", "data", "sampling", "rng_goldens.txt")

# ---------------------------------------------------------------- Philox4x32-10
M0, M1 = 0xD2511F53, 0xCD9E8D57
W0, W1 = 0x9E3779B9, 0xBB67AE85
MASK = 0xFFFFFFFF


def philox4x32_10(ctr, key):
    c = list(ctr)
    k0, k1 = key
    for r in range(10):
        if r:
            k0 = (k0 + W0) & MASK
            k1 = (k1 + W1) & MASK
        p0 = M0 * c[0]
        p1 = M1 * c[2]
        hi0, lo0 = p0 >> 32, p0 & MASK
        hi1, lo1 = p1 >> 32, p1 & MASK
        c = [hi1 ^ c[1] ^ k0, lo1, hi0 ^ c[3] ^ k1, lo0]
    return c


def fma32(a, b, c):
    # a*b is exact in double for single operands; one rounding of the sum to single.
    return f32(float(a) * float(b) + float(c))


U_SCALE = np.frombuffer(np.uint32(0x2F800000).tobytes(), dtype=np.float32)[0]
V_SCALE = np.frombuffer(np.uint32(0x30C90FDB).tobytes(), dtype=np.float32)[0]


def philox_randn(seed, batch, n):
    key = (seed & MASK, (seed >> 32) & MASK)
    out = []
    for i in range(n):
        w = philox4x32_10((batch, 0, i, 0), key)
        u = fma32(f32(w[0]), U_SCALE, f32(U_SCALE / f32(2)))
        v = fma32(f32(w[1]), V_SCALE, f32(V_SCALE / f32(2)))
        out.append(f32(np.sin(f32(v)) * np.sqrt(f32(np.log(f32(u)) * f32(-2)))))
    return out


# ---------------------------------------------------------------- minimal standard
class MinStd:
    def __init__(self, seed):
        s = (seed & MASK) % 2147483647
        self.state = s if s else 1

    def draw(self):
        self.state = (self.state * 48271) % 2147483647
        return self.state

    def uniform(self):
        y = f32(f32(self.draw() - 1) * f32(2.0 ** -31))
        return f32(f32(2) * y - f32(1))

    def randn(self, n):
        out = []
        kept = None
        for i in range(n):
            if i % 2 == 0:
                while True:
                    u = self.uniform()
                    v = self.uniform()
                    vv = f32(v * v)
                    s = f32(float(u) * float(u) + float(vv))
                    if s <= 1 and s != 0:
                        break
                f = f32(np.sqrt(f32(f32(np.log(s)) * f32(-2)) / s))
                out.append(f32(u * f))
                kept = f32(v * f)
            else:
                out.append(kept)
        return out


# ---------------------------------------------------------------- MT19937
class MT:
    def __init__(self, seed):
        self.bg = np.random.MT19937()
        self.bg._legacy_seeding(seed & MASK)
        self.cached = None

    def draw(self):
        return int(self.bg.random_raw())

    def normal_double(self):
        if self.cached is not None:
            v, self.cached = self.cached, None
            return v
        a, b = self.draw(), self.draw()
        u1 = (((a & 0x1FFFFF) << 32) | b) * 2.0 ** -53
        c, d = self.draw(), self.draw()
        u2 = (((c & 0x1FFFFF) << 32) | d) * 2.0 ** -53
        r = math.sqrt(-2.0 * math.log1p(-u2))
        th = u1 * 6.283185307179586
        self.cached = r * math.sin(th)
        return r * math.cos(th)

    def randn(self, n):
        if n < 16:
            return [f32(self.normal_double()) for _ in range(n)]
        e = np.array([f32((self.draw() & 0xFFFFFF) * 2.0 ** -24) for _ in range(n)], dtype=np.float32)

        def block(b):
            for j in range(8):
                u1 = f32(f32(1) - e[b + j])
                u2 = e[b + j + 8]
                r = f32(np.sqrt(f32(np.log(u1)) * f32(-2)))
                th = f32(u2 * f32(6.2831855))
                e[b + j] = f32(r * np.cos(th))
                e[b + j + 8] = f32(r * np.sin(th))

        b = 0
        while b < n - 15:
            block(b)
            b += 16
        if n % 16:
            for k in range(n - 16, n):
                e[k] = f32((self.draw() & 0xFFFFFF) * 2.0 ** -24)
            block(n - 16)
        return list(e)


def fmt(vals):
    return " ".join("%.9g" % float(v) for v in vals)


def main():
    lines = []
    # Integer streams.
    lines.append("philox_block_ctr0_key0 4 " + " ".join(str(w) for w in philox4x32_10((0, 0, 0, 0), (0, 0))))
    lines.append("philox_block_ctrff_keyff 4 " + " ".join(
        str(w) for w in philox4x32_10((MASK, MASK, MASK, MASK), (MASK, MASK))))
    lines.append("philox_block_pi 4 " + " ".join(str(w) for w in philox4x32_10(
        (0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344), (0xa4093822, 0x299f31d0))))
    m = MT(5489)
    lines.append("mt_words_5489 8 " + " ".join(str(m.draw()) for _ in range(8)))
    s = MinStd(42)
    lines.append("minstd_words_42 8 " + " ".join(str(s.draw()) for _ in range(8)))

    # Normal draws: sequences of randn calls after one seeding.
    cases = [(42, [5, 3]), (7, [1, 16, 2]), (123456789012, [17, 40]), (0, [33])]
    for seed, calls in cases:
        for name, maker in (("philox", None), ("std_default", MinStd), ("cpu", MT)):
            vals = []
            if name == "philox":
                for batch, n in enumerate(calls):
                    vals += philox_randn(seed, batch, n)
            else:
                g = maker(seed)
                for n in calls:
                    vals += g.randn(n)
            key = "%s_seed%d_calls%s" % (name, seed, "-".join(str(c) for c in calls))
            lines.append("%s %d %s" % (key, len(vals), fmt(vals)))
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    with open(OUT, "w") as f:
        f.write("\n".join(lines) + "\n")
    print("wrote", OUT)
    print(lines[0])


if __name__ == "__main__":
    main()
