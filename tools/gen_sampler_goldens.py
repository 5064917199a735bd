#!/usr/bin/python3
"""Step-by-step golden runs of every sampling method (tests/data/sampling/sampler_goldens.txt).

Each method's update rule is written here again from the published method in numpy single
precision (scalar weights and the ancestral split in double), independently of the engine code, and driven by the same analytic denoiser as the C++ test: a Gaussian data
distribution N(mu_i, S^2) per element, whose ideal denoiser is linear in x. Noise comes from the
std_default generator (seed 1234) re-implemented in tools/gen_rng_goldens.py; the Brownian tree
uses the cpu (MT19937) generator for its bridge draws.

Run with Debian's python: /usr/bin/python3 tools/gen_sampler_goldens.py
Per case: "<case>_sigmas", "<case>_evals" (per evaluation: sigma, step, latent...) and "<case>_final".
"""
import math
import os
import struct
import sys

import numpy as np

sys.path.insert(0, os.path.dirname(__file__))
from gen_rng_goldens import MT, MinStd  # noqa: E402

f32 = np.float32
OUT = os.path.join(os.path.dirname(__file__), "..", "tests", "data", "sampling", "sampler_goldens.txt")
N = 16
S = f32(0.5)
MU = np.array([f32(-1.0 + 0.125 * i) for i in range(N)], dtype=np.float32)
MU_UNCOND = np.zeros(N, dtype=np.float32)
X0 = np.array([f32(math.sin(0.7 * i + 0.3) * 1.3) for i in range(N)], dtype=np.float32)


def fma(a, b, c):
    return f32(float(a) * float(b) + float(c))


def ve_denoise(x, sigma, mu):
    s2 = f32(S * S)
    g2 = f32(f32(sigma) * f32(sigma))
    return ((x * s2 + mu * g2) / f32(s2 + g2)).astype(np.float32)


def flow_denoise(x, sigma, mu):
    sigma = f32(sigma)
    a = f32(f32(1) - sigma)
    s2 = f32(S * S)
    k = f32(f32(a * s2) / f32(f32(f32(a * a) * s2) + f32(sigma * sigma)))
    return (mu + (x - mu * a) * k).astype(np.float32)


class Run:
    def __init__(self, flow):
        self.flow = flow
        self.evals = []
        self.rng = MinStd(1234)

    def denoise(self, x, sigma, step):
        self.evals.append((float(sigma), step, x.copy()))
        fn = flow_denoise if self.flow else ve_denoise
        return fn(x, sigma, MU), fn(x, sigma, MU_UNCOND)

    def ev(self, x, sigma, step):
        return self.denoise(x, sigma, step)[0]

    def noise(self, a, b):
        return np.array(self.rng.randn(N), dtype=np.float32)


class Tree:
    """Brownian-tree noise over [t_min, t_max] with a MinStd sampler generator and an MT tree generator."""

    def __init__(self, run, t_min, t_max):
        self.run, self.t_min, self.t_max = run, t_min, t_max
        self.init = False
        self.cache = {}

    @staticmethod
    def mix(z):
        m = (1 << 64) - 1
        z &= m
        z ^= z >> 30
        z = (z * 0xBF58476D1CE4E5B9) & m
        z ^= z >> 27
        z = (z * 0x94D049BB133111EB) & m
        return z ^ (z >> 31)

    def seed_tree(self, seed):
        self.tree = MT(seed)
        self.tree.seed_full = seed

    def randn(self):
        return np.array(self.tree.randn(N), dtype=np.float32)

    def initialize(self):
        two = self.run.rng.randn(2)
        lo = struct.unpack("<I", struct.pack("<f", float(two[0])))[0]
        hi = struct.unpack("<I", struct.pack("<f", float(two[1])))[0]
        s = lo | (hi << 32)
        m = (1 << 64) - 1
        self.tree_seed = self.mix((s + 0x9E3779B97F4A7C15) & m)
        self.seed_tree(self.mix((s + 0xBF58476D1CE4E5B9) & m))
        self.w_max = self.randn() * f32(np.sqrt(f32(self.t_max - self.t_min)))
        self.init = True

    def bridge(self, wl, wr, seed, depth, tl, tr, t):
        while True:
            if depth < 1 or tr - tl < 1e-9:
                l = f32(0.5) if tr <= tl else f32((t - tl) / (tr - tl))
                return (wl * f32(f32(1) - l) + wr * l).astype(np.float32)
            self.seed_tree(seed)
            z = self.randn()
            mid = (tl + tr) * 0.5
            sd = f32(math.sqrt((tr - mid) * (mid - tl) / (tr - tl)))
            wm = ((wl + wr) * f32(0.5) + z * sd).astype(np.float32)
            if t == mid:
                return wm
            m = (1 << 64) - 1
            if t < mid:
                wr, seed, tr = wm, self.mix((seed + 1) & m), mid
            else:
                wl, seed, tl = wm, self.mix((seed + 2) & m), mid
            depth -= 1

    def w(self, t):
        if t in self.cache:
            return self.cache[t].copy()
        v = self.bridge(np.zeros(N, dtype=np.float32), self.w_max, self.tree_seed, 24, self.t_min, self.t_max, t)
        self.cache[t] = v
        return v.copy()

    def __call__(self, a, b):
        if not self.init:
            self.initialize()
        a, b = float(a), float(b)
        lo = min(max(min(a, b), self.t_min), self.t_max)
        hi = min(max(max(a, b), self.t_min), self.t_max)
        whi, wlo = self.w(hi), self.w(lo)
        return ((whi - wlo) * f32(f32(1) / f32(np.sqrt(f32(max(abs(a - b), 1e-12)))))).astype(np.float32)


def ancestral(sigma, nxt, eta, flow):
    sigma, nxt, eta = f32(sigma), f32(nxt), f32(eta)
    down, up, ar = nxt, f32(0), f32(1)
    if not flow:
        # The published split, evaluated in double: in single precision the difference
        # sigma_next^2 - sigma_up^2 loses its digits on large steps.
        if eta > 0:
            sd, nd, ed = float(sigma), float(nxt), float(eta)
            upd = 0.0
            if sd * sd > 0:
                upd = min(ed * math.sqrt(max(nd * nd * (sd * sd - nd * nd) / (sd * sd), 0.0)), nd)
            t = nd * nd - upd * upd
            up, down = f32(upd), f32(math.sqrt(t)) if t > 0 else f32(0)
        return down, up, ar
    if nxt > 0 and eta > 0 and sigma > 0:
        e = min(eta, f32(1))
        s = f32(nxt * f32(f32(1) + f32(f32(f32(nxt / sigma) - f32(1)) * e)))
        s = max(min(s, nxt), f32(0))
        if f32(1) - s > 0:
            ar = f32(f32(f32(1) - nxt) / f32(f32(1) - s))
            m = min(max(f32(f32(ar * s) / nxt), f32(-1)), f32(1))
            up = f32(nxt * f32(np.sqrt(max(f32(f32(1) - f32(m * m)), f32(0)))))
            down = s
    return down, up, ar


L = lambda v: f32(np.log(f32(v)))  # noqa: E731
E = lambda v: f32(np.exp(f32(v)))  # noqa: E731


# ---------------------------------------------------------------- methods
def euler(r, x, sig, eta, nz):
    for i in range(len(sig) - 1):
        s, sn = sig[i], sig[i + 1]
        if s == sn:
            continue
        d = r.ev(x, s, i + 1)
        d = (x - d) / s
        x = x + d * f32(sn - s)
    return x


def euler_a(r, x, sig, eta, nz):
    for i in range(len(sig) - 1):
        s, sn = sig[i], sig[i + 1]
        den = r.ev(x, s, i + 1)
        if sn == 0:
            x = den
            continue
        if eta == 0:
            q = f32(sn / s)
            x = x * q + den * f32(f32(1) - q)
            continue
        down, up, ar = ancestral(s, sn, eta, r.flow)
        q = f32(down / s)
        x = x * q + den * f32(f32(1) - q)
        if up > 0:
            if r.flow:
                x = x * ar
            x = x + nz(s, sn) * up
    return x


def heun(r, x, sig, eta, nz, mid=False):
    for i in range(len(sig) - 1):
        s, sn = sig[i], sig[i + 1]
        den = r.ev(x, s, -(i + 1))
        d = (x - den) / s
        dt = f32(sn - s)
        if sn == 0:
            x = x + d * dt
            continue
        if not mid:
            x2 = x + d * dt
            d2 = (x2 - r.ev(x2, sn, i + 1)) / sn
            x = x + ((d + d2) / f32(2)) * dt
        else:
            sm = E(f32(0.5) * f32(L(s) + L(sn)))
            x2 = x + d * f32(sm - s)
            d2 = (x2 - r.ev(x2, sm, i + 1)) / sm
            x = x + d2 * dt
    return x


def dpm2(r, x, sig, eta, nz):
    return heun(r, x, sig, eta, nz, mid=True)


def dpmpp_2s_a(r, x, sig, eta, nz):
    if r.flow:
        eta1 = min(f32(eta), f32(1))
        for i in range(len(sig) - 1):
            s, sn = sig[i], sig[i + 1]
            near = 1.0 - float(s) < 1e-6
            den = r.ev(x, s, (i + 1) if near else -(i + 1))
            if sn == 0:
                x = den
                continue
            down, up, ar = ancestral(s, sn, eta1, True)
            if near:
                den2 = den
            else:
                root = f32(np.sqrt(f32(f32(f32(f32(1) - s) / s) * f32(f32(f32(1) - down) / down))))
                sm = f32(f32(1) / f32(root + f32(1)))
                r1 = f32(sm / s)
                x2 = x * r1 + den * f32(f32(1) - r1)
                den2 = r.ev(x2, sm, i + 1)
            q = f32(down / s)
            x = x * q + den2 * f32(f32(1) - q)
            if eta > 0 and sn > 0:
                x = x * ar + nz(s, sn) * up
        return x
    for i in range(len(sig) - 1):
        s, sn = sig[i], sig[i + 1]
        den = r.ev(x, s, -(i + 1))
        down, up, _ = ancestral(s, sn, eta, False)
        if down == 0:
            x = den
        else:
            t, tn = -L(s), -L(down)
            h = f32(tn - t)
            sm = E(-f32(t + f32(f32(0.5) * h)))
            st = E(-t)
            x2 = x * f32(sm / st) - den * f32(E(f32(-0.5) * h) - f32(1))
            den2 = r.ev(x2, sm, i + 1)
            x = x * f32(E(-tn) / st) - den2 * f32(E(-h) - f32(1))
        if sn > 0:
            x = x + nz(s, sn) * up
    return x


def dpmpp_2m(r, x, sig, eta, nz, v2=False):
    old = None
    for i in range(len(sig) - 1):
        s, sn = sig[i], sig[i + 1]
        den = r.ev(x, s, i + 1)
        with np.errstate(divide="ignore"):
            h = f32(L(s) - L(sn))
        a = f32(sn / s)
        if i == 0 or sn == 0:
            x = x * a - den * f32(E(-h) - f32(1))
        else:
            hl = f32(L(sig[i - 1]) - L(s))
            if not v2:
                c = f32(f32(1) / f32(f32(2) * f32(hl / h)))
                dd = den * f32(f32(1) + c) - old * c
                x = x * a - dd * f32(E(-h) - f32(1))
            else:
                hmin, hmax = min(h, hl), max(h, hl)
                c = f32(f32(1) / f32(f32(2) * f32(hmax / hmin)))
                dd = den * f32(f32(1) + c) - old * c
                g = f32(E(f32(-0.5) * f32(hmax + hmin)) - f32(1))
                x = x * a - dd * g
        old = den
    return x


def dpmpp_2mv2(r, x, sig, eta, nz):
    return dpmpp_2m(r, x, sig, eta, nz, v2=True)


def lagrange_weights(nodes, t0, t1):
    """Integrals over [t0, t1] of the Lagrange basis polynomials through nodes (exact, double)."""
    P = np.polynomial.polynomial
    out = []
    for j, tj in enumerate(nodes):
        p = np.array([1.0])
        for m, tm in enumerate(nodes):
            if m != j:
                p = P.polymul(p, np.array([-float(tm), 1.0]) / (float(tj) - float(tm)))
        q = P.polyint(p)
        out.append(P.polyval(float(t1), q) - P.polyval(float(t0), q))
    return out


def ipndm(r, x, sig, eta, nz):
    hist = []
    for i in range(len(sig) - 1):
        s, sn = sig[i], sig[i + 1]
        den = r.ev(x, s, i + 1)
        d = (x - den) / s
        dt = f32(sn - s)
        order = min(i + 1, 4)
        if order == 1:
            x = x + d * dt
        elif order == 2:
            x = x + ((d * f32(3) - hist[-1]) / f32(2)) * dt
        elif order == 3:
            x = x + (((d * f32(23) - hist[-1] * f32(16)) + hist[-2] * f32(5)) / f32(12)) * dt
        else:
            x = x + ((((d * f32(55) - hist[-1] * f32(59)) + hist[-2] * f32(37)) - hist[-3] * f32(9)) / f32(24)) * dt
        if len(hist) == 3:
            hist.pop(0)
        hist.append(d)
    return x


def ipndm_v(r, x, sig, eta, nz):
    """Variable-step Adams-Bashforth weights at every order (scalars in double, see gen_ipndm_goldens)."""
    from gen_ipndm_goldens import variable_weights
    hist = []
    for i in range(len(sig) - 1):
        s, sn = sig[i], sig[i + 1]
        den = r.ev(x, s, i + 1)
        d = (x - den) / s
        dt = f32(sn - s)
        order = min(i + 1, 4)
        if order == 1:
            x = x + d * dt
        else:
            w = variable_weights([float(v) for v in sig], i, order)
            acc = d * f32(w[0])
            for k in range(1, order):
                acc = acc + hist[-k] * f32(w[k])
            x = x + acc * dt
        if len(hist) == 3:
            hist.pop(0)
        hist.append(d)
    return x


def lcm(r, x, sig, eta, nz, start=1.0, end=1.0, clip=0.0):
    n = len(sig)
    for i in range(n - 1):
        s, sn = sig[i], sig[i + 1]
        x = r.ev(x, s, i + 1)
        if sn <= 0:
            continue
        if r.flow:
            x = x * f32(f32(1) - sn)
        z = nz(s, sn)
        if clip > 0:
            zd = z.astype(np.float64)
            mean = sum(zd) / len(zd)
            sd = f32(math.sqrt(sum((zd - mean) ** 2) / len(zd)))
            c = f32(f32(clip) * sd)
            z = np.clip(z, -c, c)
        t = f32(0) if n < 3 else f32(f32(i) / f32(n - 2))
        k = f32(fma(f32(end) - f32(start), t, f32(start)) * sn)
        x = x + z * k
    return x


def tcd(r, x, sig, eta, nz):
    ac = [0.9991500000334593]
    st = [0.029167157577164902]
    for k in range(1, 1000):
        b = float(fma(f32(f32(k) / f32(999)), f32(0.08038975), f32(0.029154759)))
        ac.append(ac[-1] * (1 - b * b))
        st.append(math.sqrt((1 - ac[-1]) / ac[-1]))
    for i in range(len(sig) - 1):
        s, sn = sig[i], sig[i + 1]
        v = float(sn)
        k = next((j for j in range(1000) if st[j] >= v), None)
        if k is None:
            tp = 999
        elif k == 0:
            tp = 0
        else:
            tp = k if abs(st[k] - v) < abs(st[k - 1] - v) else k - 1
        D = r.ev(x, s, i + 1)
        ep = (x - D) / s
        j = int(math.floor(f32(f32(f32(1) - f32(eta)) * f32(tp))))
        A = f32(ac[j])
        B = f32(f32(1) / fma(sn, sn, f32(1)))
        x = D * f32(np.sqrt(f32(A / B))) + ep * f32(np.sqrt(f32(f32(f32(1) - A) / B)))
        if eta > 0 and sn > 0:
            x = x * f32(np.sqrt(f32(B / A))) + nz(s, sn) * f32(np.sqrt(f32(f32(f32(1) / B) - f32(f32(1) / A))))
    return x


def phis(h):
    if abs(h) < 1e-6:
        return f32(fma(-h, f32(0.5), f32(1)) + f32(f32(h * h) / f32(6))), \
            f32(f32(f32(0.5) - f32(h / f32(6))) + f32(f32(h * h) / f32(24)))
    e = E(-h)
    return f32(f32(e - f32(1)) / f32(-h)), f32(f32(f32(-1) - f32(f32(e - f32(1)) / h)) / f32(-h))


def fin(v):
    return v if np.isfinite(v) else f32(0)


def res_multistep(r, x, sig, eta, nz):
    old, old_down = None, None
    for i in range(len(sig) - 1):
        s, sn = sig[i], sig[i + 1]
        den = r.ev(x, s, i + 1)
        down, up, ar = ancestral(s, sn, eta, r.flow)
        if down == 0 or i == 0:
            x = x + ((x - den) / s) * f32(down - s)
        else:
            h = f32(L(s) - L(down))
            e = E(-h)
            p1, p2 = phis(h)
            c2 = f32(f32(L(old_down) - L(sig[i - 1])) / h)
            b2 = fin(f32(p2 / c2))
            b1 = fin(f32(p1 - b2))
            x = x * e + (den * b1 + old * b2) * h
        if sn > 0 and up > 0:
            if r.flow:
                x = x * ar
            x = x + nz(s, sn) * up
        old, old_down = den, down
    return x


def res_2s(r, x, sig, eta, nz):
    for i in range(len(sig) - 1):
        s, sn = sig[i], sig[i + 1]
        den = r.ev(x, s, -(i + 1))
        down, up, ar = ancestral(s, sn, eta, r.flow)
        if down == 0 or s == 0:
            x = den
        else:
            h = f32(L(s) - L(down))
            z = f32(f32(-0.5) * h)
            p1z = f32(fma(z, f32(0.5), f32(1)) + f32(f32(z * z) / f32(6))) if abs(z) < 1e-6 else \
                f32(f32(E(z) - f32(1)) / z)
            p1, p2 = phis(h)
            sm = E(fma(-h, f32(0.5), L(s)))
            xm = x + (den - x) * f32(h * f32(p1z * f32(0.5)))
            den2 = r.ev(xm, sm, i + 1)
            b2 = f32(p2 + p2)
            b1 = f32(p1 - b2)
            x = x + ((den - x) * b1 + (den2 - x) * b2) * h
        if sn > 0 and up > 0:
            if r.flow:
                x = x * ar
            x = x + nz(s, sn) * up
    return x


def er_sde(r, x, sig, eta, nz):
    n = len(sig)
    s = [f32(v) for v in sig]
    if r.flow:
        for k in range(n - 1):
            if s[k] > 1:
                s[k] = f32(0.9999)
    lam = []
    for v in s:
        if r.flow:
            c = min(max(v, f32(1e-6)), f32(0.9999))
            lam.append(f32(c / max(f32(f32(1) - c), f32(1e-6))))
        else:
            lam.append(max(v, f32(1e-6)))

    def f(l):
        lp = max(f32(l), f32(0))
        return f32(lp * f32(E(f32(np.power(lp, f32(0.3)))) + f32(10)))
    old, od1 = None, None
    for i in range(n - 1):
        den = r.ev(x, s[i], i + 1)
        if s[i + 1] == 0:
            x = den
            old = den
            continue
        a_s = a_t = f32(1)
        if r.flow:
            a_s = f32(f32(1) - min(max(s[i], f32(1e-6)), f32(0.9999)))
            a_t = f32(f32(1) - min(max(s[i + 1], f32(1e-6)), f32(0.9999)))
        fi, fn = f(lam[i]), f(lam[i + 1])
        rr = f32(fn / fi) if fi > 0 else f32(0)
        ra = f32(a_t / a_s) if a_s > 0 else f32(0)
        x = x * f32(rr * ra) + den * f32(f32(f32(1) - rr) * a_t)
        if i > 0:
            dt = f32(lam[i + 1] - lam[i])
            step = f32(dt / f32(-200))
            st3 = i != 1 and od1 is not None
            s1 = s2 = f32(0)
            for j in range(200):
                mu = fma(f32(j), step, lam[i + 1])
                fm = f(mu)
                if fm <= 0:
                    continue
                s1 = f32(s1 + f32(f32(1) / fm))
                if st3:
                    s2 = f32(s2 + f32(f32(mu - lam[i]) / fm))
            dl = f32(lam[i] - lam[i - 1])
            if abs(dl) > 1e-12:
                d1 = (den - old) / dl
                x = x + d1 * f32(a_t * fma(f32(step * s1), fn, dt))
                if st3:
                    half = f32(f32(lam[i] - lam[i - 2]) * f32(0.5))
                    if abs(half) > 1e-12:
                        d2 = (d1 - od1) / half
                        x = x + d2 * f32(a_t * fma(f32(dt * f32(0.5)), dt, f32(fn * f32(step * s2))))
                od1 = d1
        if eta > 0:
            v = fma(f32(f32(-f32(lam[i] * lam[i])) * rr), rr, f32(lam[i + 1] * lam[i + 1]))
            if v > 0:
                x = x + nz(s[i], s[i + 1]) * f32(f32(np.sqrt(v)) * a_t)
        old = den
    return x


def dpmpp_2m_sde(r, x, sig, eta, nz):
    old, hl = None, f32(0)
    eta = f32(eta)
    for i in range(len(sig) - 1):
        s, sn = sig[i], sig[i + 1]
        den = r.ev(x, s, i + 1)
        if sn == 0:
            x = den
        else:
            h = f32(L(s) - L(sn))
            eh = f32(h * eta)
            M = f32(np.expm1(f32(-h - eh)))
            x = x * f32(f32(sn / s) * E(-f32(h * eta))) + den * f32(-M)
            if i > 0:
                x = x + (den - old) * f32(f32(M * f32(-0.5)) / f32(hl / h))
            if eta > 0:
                x = x + nz(s, sn) * f32(sn * f32(np.sqrt(f32(-f32(np.expm1(f32(eh * f32(-2))))))))
            hl = h
        old = den
    return x


def euler_cfg_pp(r, x, sig, eta, nz, ancestral_form=False):
    for i in range(len(sig) - 1):
        s, sn = sig[i], sig[i + 1]
        den, unc = r.denoise(x, s, i + 1)
        u = (x - unc) / s
        if not ancestral_form:
            x = den + u * sn
        else:
            down, up, _ = ancestral(s, sn, eta, False)
            x = den + u * down
            if sn > 0:
                x = x + nz(s, sn) * up
    return x


def euler_a_cfg_pp(r, x, sig, eta, nz):
    return euler_cfg_pp(r, x, sig, eta, nz, ancestral_form=True)


def euler_ge(r, x, sig, eta, nz, gamma=2.0):
    gamma = f32(gamma)
    omg = f32(f32(1) - gamma)
    dp = None
    for i in range(len(sig) - 1):
        s, sn = sig[i], sig[i + 1]
        den = r.ev(x, s, i + 1)
        if sn == 0:
            x = den
            continue
        down, up, ar = ancestral(s, sn, eta, r.flow)
        d = (x - den) / s
        if dp is not None:
            x = x + (d * gamma + dp * omg) * f32(down - s)
        else:
            x = x + d * f32(down - s)
        dp = d
        if up > 0:
            if r.flow:
                x = x * ar
            x = x + nz(s, sn) * up
    return x


def lms(r, x, sig, eta, nz, max_order=4):
    """Linear multistep: coefficient j is the exact integral of the Lagrange basis polynomial of
    sigma_(i-j) over the step and meets the derivative of step i - j."""
    ds = []
    for i in range(len(sig) - 1):
        s, sn = sig[i], sig[i + 1]
        den = r.ev(x, s, i + 1)
        ds.append((x - den) / s)
        if len(ds) > max_order:
            ds.pop(0)
        order = min(i + 1, max_order)
        c = lagrange_weights([sig[i - j] for j in range(order)], s, sn)
        for j in range(order):
            x = x + ds[-1 - j] * f32(c[j])
    return x


# ---------------------------------------------------------------- cases
def karras_sigmas(n, smin=0.0291675, smax=14.614642):
    a, b = smax ** (1 / 7), smin ** (1 / 7)
    return [f32((a + i / (n - 1) * (b - a)) ** 7) for i in range(n)] + [f32(0)]


def flow_sigmas(n, shift=3.0):
    out = []
    for i in range(n):
        t = 1 - i / n
        out.append(f32(shift * t / (1 + (shift - 1) * t)))
    return out + [f32(0)]


CASES = [
    # name, method fn, flow, eta, sigmas, noise kind
    ("euler", euler, False, 0.0, "karras6", "iid"),
    ("euler_a", euler_a, False, 1.0, "karras6", "iid"),
    ("euler_a_eta0", euler_a, False, 0.0, "karras6", "iid"),
    ("heun", heun, False, 0.0, "karras6", "iid"),
    ("dpm2", dpm2, False, 0.0, "karras6", "iid"),
    ("dpmpp2s_a", dpmpp_2s_a, False, 1.0, "karras6", "iid"),
    ("dpmpp2s_a_eta0", dpmpp_2s_a, False, 0.0, "karras6", "iid"),
    ("dpmpp2m", dpmpp_2m, False, 0.0, "karras6", "iid"),
    ("dpmpp2mv2", dpmpp_2mv2, False, 0.0, "karras6", "iid"),
    ("ipndm", ipndm, False, 0.0, "karras6", "iid"),
    ("ipndm_v", ipndm_v, False, 0.0, "karras6", "iid"),
    ("lcm", lcm, False, 0.0, "karras6", "iid"),
    ("ddim_trailing", euler_a, False, 0.5, "karras6", "iid"),
    ("tcd", tcd, False, 0.3, "karras6", "iid"),
    ("tcd_eta0", tcd, False, 0.0, "karras6", "iid"),
    ("res_multistep", res_multistep, False, 0.0, "karras6", "iid"),
    ("res_multistep_eta1", res_multistep, False, 1.0, "karras6", "iid"),
    ("res_2s", res_2s, False, 0.0, "karras6", "iid"),
    ("res_2s_eta1", res_2s, False, 1.0, "karras6", "iid"),
    ("er_sde", er_sde, False, 1.0, "karras6", "iid"),
    ("euler_cfg_pp", euler_cfg_pp, False, 0.0, "karras6", "iid"),
    ("euler_a_cfg_pp", euler_a_cfg_pp, False, 1.0, "karras6", "iid"),
    ("euler_ge", euler_ge, False, 0.0, "karras6", "iid"),
    ("euler_ge_eta1", euler_ge, False, 1.0, "karras6", "iid"),
    ("dpmpp2m_sde", dpmpp_2m_sde, False, 1.0, "karras6", "iid"),
    ("dpmpp2m_sde_bt", dpmpp_2m_sde, False, 1.0, "karras6", "tree"),
    ("lms", lms, False, 0.0, "karras6", "iid"),
    ("flow_euler", euler, True, 0.0, "flow6", "iid"),
    ("flow_euler_a", euler_a, True, 1.0, "flow6", "iid"),
    ("flow_dpmpp2s_a", dpmpp_2s_a, True, 0.7, "flow6", "iid"),
    ("flow_res_multistep", res_multistep, True, 0.5, "flow6", "iid"),
    ("flow_res_2s", res_2s, True, 0.5, "flow6", "iid"),
    ("flow_er_sde", er_sde, True, 1.0, "flow6", "iid"),
    ("flow_euler_ge", euler_ge, True, 1.0, "flow6", "iid"),
    ("flow_lcm", lcm, True, 0.0, "flow6", "iid"),
    ("flow_dpmpp2m_sde", dpmpp_2m_sde, True, 1.0, "flow6", "iid"),
]


def main():
    sched = {"karras6": karras_sigmas(6), "flow6": flow_sigmas(6)}
    lines = []

    def put(name, vals):
        lines.append("%s %d %s" % (name, len(vals), " ".join("%.9g" % float(v) for v in vals)))

    for name, fn, flow, eta, sk, nk in CASES:
        sig = sched[sk]
        r = Run(flow)
        x = X0 * sig[0] if not flow else X0.copy()
        if nk == "tree":
            pos = [float(v) for v in sig if v > 0]
            nz = Tree(r, min(pos), max(pos))
        else:
            nz = r.noise
        out = fn(r, x.astype(np.float32), sig, f32(eta), nz)
        ev = []
        for s, k, xe in r.evals:
            ev += [s, k] + list(xe)
        put(name + "_sigmas", sig)
        put(name + "_evals", ev)
        put(name + "_final", out)
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    with open(OUT, "w") as f:
        f.write("\n".join(lines) + "\n")
    print("wrote", OUT, len(CASES), "cases")


if __name__ == "__main__":
    main()
