#!/usr/bin/python3
"""Golden sigma schedules (tests/data/sampling/schedule_goldens.txt).

Each schedule formula is written here again, independently of the engine code, with numpy
single-precision scalars where the engine computes in single precision.
Run with Debian's python: /usr/bin/python3 tools/gen_schedule_goldens.py
Output lines: "<name> <count> <values...>".
"""
import math
import os
from fractions import Fraction

import numpy as np

f32 = np.float32
OUT = os.path.join(os.path.dirname(__file__), "..", "tests", "data", "sampling", "schedule_goldens.txt")


def fma(a, b, c):
    return f32(float(a) * float(b) + float(c))


# ---------------------------------------------------------------- noise-level models
def compvis_tables():
    a = f32(np.sqrt(f32(0.00085)))
    d = f32(f32(np.sqrt(f32(0.012))) - a)
    p = f32(1)
    ac = []
    for i in range(1000):
        b = fma(d, f32(f32(i) / f32(999)), a)
        p = f32(p * f32(f32(1) - f32(b * b)))
        ac.append(p)
    sig = [f32(np.sqrt(f32(f32(1) - x) / x)) for x in ac]
    logs = [f32(np.log(s)) for s in sig]
    return sig, logs


SIG, LOGS = compvis_tables()


def compvis_t_to_sigma(t):
    t = f32(t)
    lo = min(max(int(math.floor(t)), 0), 999)
    hi = min(max(int(math.ceil(t)), 0), 999)
    f = f32(t - f32(math.floor(t)))
    return f32(np.exp(f32(f32(f32(1) - f) * LOGS[lo] + f32(f * LOGS[hi]))))


def shifted_t_to_sigma(shift):
    shift = f32(shift)

    def t2s(t):
        x = f32(f32(f32(t) + f32(1)) / f32(1000))
        if shift == 1:
            return x
        return f32(f32(shift * x) / f32(f32(1) + f32(f32(shift - f32(1)) * x)))
    return t2s


# ---------------------------------------------------------------- formula schedules
def discrete(n, smin, smax, T):
    if n == 0:
        return []
    if n == 1:
        return [T(999), 0]
    step = f32(f32(-999) / f32(n - 1))
    return [T(fma(step, f32(i), f32(999))) for i in range(n)] + [0]


def karras(n, smin, smax, T):
    if n == 0:
        return [0]
    if n == 1:
        return [smax, 0]
    s = f32(1e-6) if smin <= f32(1e-6) else f32(smin)
    inv = f32(0.14285715)
    a = f32(np.power(f32(smax), inv))
    b = f32(np.power(s, inv))
    out = []
    for i in range(n):
        r = f32(f32(i) / f32(n - 1))
        out.append(f32(np.power(f32(a + f32(r * f32(b - a))), f32(7))))
    return out + [0]


def exponential(n, smin, smax, T):
    if n == 0:
        return [0]
    if n == 1:
        return [smax, 0]
    lmax, lmin = f32(np.log(f32(smax))), f32(np.log(f32(smin)))
    step = f32(-f32(lmax - lmin) / f32(n - 1))
    return [f32(np.exp(f32(f32(step * f32(i)) + lmax))) for i in range(n)] + [0]


def sgm_uniform(n, smin, smax, T):
    if n == 0:
        return [0]
    step = f32(f32(999) / f32(n))
    g = f32(999)
    out = []
    for _ in range(n):
        out.append(T(g))
        g = f32(g - step)
    return out + [0]


def simple(n, smin, smax, T):
    if n == 0:
        return []
    # Every (1000 / n)-th entry of the 1000-entry table, from the top: exact rational steps.
    return [T(999 - int(Fraction(1000, n) * i)) for i in range(n)] + [0]


def smoothstep(n, smin, smax, T):
    if n == 0:
        return []
    if n == 1:
        return [T(999), 0]
    out = []
    for i in range(n):
        u = f32(f32(1) - f32(f32(i) / f32(n)))
        v = f32(f32(f32(u * u) * f32(f32(3) - f32(f32(2) * u))) * f32(999))
        t = math.floor(float(v) + 0.5) if v >= 0 else -math.floor(-float(v) + 0.5)
        out.append(T(t))
    return out + [0]


def kl_optimal(n, smin, smax, T):
    if n == 0:
        return []
    if n == 1:
        return [smax, 0]
    s = f32(1e-6) if smin <= f32(1e-6) else f32(smin)
    amin, amax = f32(np.arctan(s)), f32(np.arctan(f32(smax)))
    out = []
    for i in range(n):
        tau = f32(f32(i) / f32(n - 1))
        out.append(f32(np.tan(f32(f32(tau * amin) + f32(f32(f32(1) - tau) * amax)))))
    return out + [0]


def lcm(n, smin, smax, T):
    if n == 0:
        return [0]
    return [T((50 - (50 * i) // n) * 20 - 1) for i in range(n)] + [0]


def betainc_reg(x, a, b):
    # Regularized incomplete beta by the Numerical Recipes continued fraction.
    if x <= 0:
        return 0.0
    if x >= 1:
        return 1.0
    lb = math.lgamma(a) + math.lgamma(b) - math.lgamma(a + b)

    def cf(x, a, b):
        tiny = 1e-30
        qab, qap, qam = a + b, a + 1, a - 1
        c, d = 1.0, 1 - qab * x / qap
        d = 1 / (d if abs(d) >= tiny else tiny)
        h = d
        for m in range(1, 201):
            m2 = 2 * m
            aa = m * (b - m) * x / ((qam + m2) * (a + m2))
            d = 1 + aa * d
            d = d if abs(d) >= tiny else tiny
            c = 1 + aa / c
            c = c if abs(c) >= tiny else tiny
            d = 1 / d
            h *= d * c
            aa = -(a + m) * (qab + m) * x / ((a + m2) * (qap + m2))
            d = 1 + aa * d
            d = d if abs(d) >= tiny else tiny
            c = 1 + aa / c
            c = c if abs(c) >= tiny else tiny
            d = 1 / d
            de = d * c
            h *= de
            if abs(de - 1) < 3e-7:
                break
        return h

    def frac(x, a, b, lb):
        return cf(x, a, b) * math.exp(a * math.log(x) + b * math.log(1 - x) - lb) / a
    if x < (a + 1) / (a + b + 2):
        return frac(x, a, b, lb)
    return 1 - frac(1 - x, b, a, lb)


def beta_ppf(u, a, b):
    lb = math.lgamma(a) + math.lgamma(b) - math.lgamma(a + b)
    x = 0.5
    for _ in range(30):
        f = 1.0 if x == 1 else betainc_reg(x, a, b)
        if abs(f - u) < 1e-10:
            break
        p = math.exp((a - 1) * math.log(x) + (b - 1) * math.log(1 - x) - lb)
        x = x - (f - u) / p
        x = 1e-10 if x <= 0 else x
        x = 0.9999999999 if x >= 1 else x
    return x


def beta(n, smin, smax, T, a=0.6, b=0.6):
    if n == 0:
        return []
    if n == 1:
        return [T(999), 0]
    out, prev = [], -1
    for i in range(n):
        u = 1 - i / n
        x = beta_ppf(u, a, b)
        t = math.floor(x * 999 + 0.5)
        if t != prev:
            out.append(T(t))
        prev = t
    return out + [0]


def bong_tangent(n, smin, smax, T):
    if n == 0:
        return []
    steps = f32(n + 2)
    smin, smax = f32(smin), f32(smax)
    mid = f32(smin + f32(f32(0.5) * f32(smax - smin)))
    midpoint = int(f32(f32(f32(steps * f32(0.6)) + f32(steps * f32(0.6))) * f32(0.5)))
    slope = f32(f32(0.2) / f32(steps / f32(40)))
    pivot = int(f32(steps * f32(0.6)))

    def v(x, pv):
        return f32(f32(f32(f32(0.63661975) * f32(np.arctan(f32(-slope * f32(f32(x) - f32(pv)))))) + f32(1)) * f32(0.5))

    def seg(count, pv, start, end):
        if count <= 0:
            return []
        vmax, vmin = v(0, pv), v(count - 1, pv)
        if abs(f32(vmax - vmin)) < 1e-8:
            if count == 1:
                return [start]
            return [f32(start + f32(f32(f32(end - start) * f32(i)) / f32(count - 1))) for i in range(count)]
        return [f32(f32(f32(f32(v(i, pv) - vmin) / f32(vmax - vmin)) * f32(start - end)) + end) for i in range(count)]
    one = seg(midpoint, pivot, smax, mid)
    two = seg(n + 2 - midpoint, pivot - midpoint, mid, smin)
    res = one[:-1] + two
    res = (res + [smin] * (n + 1))[: n + 1]
    res[n] = 0
    return res


# ---------------------------------------------------------------- reference levels
AYS_SD1 = [14.614641, 6.474576, 3.8636746, 2.6946151, 1.8841921, 1.3943805, 0.9642584, 0.6523686, 0.39774564,
           0.15152326, 0.029167159]
AYS_SVD = [700, 54.5, 15.886, 7.977, 4.248, 1.789, 0.981, 0.403, 0.173, 0.034, 0.002]
GITS_20 = [14.614641, 7.4900165, 4.654728, 3.0727797, 2.1998854, 1.6155815, 1.2415324, 0.9535092, 0.7480705,
           0.5951632, 0.5011838, 0.41087446, 0.34370604, 0.29807833, 0.25053367, 0.22545385, 0.19894916,
           0.17026083, 0.13792117, 0.09824532, 0.02916753]


def positions(count):
    p = [f32(0)]
    step = f32(1) / f32(count - 1) if count > 1 else f32(0)
    for _ in range(1, count):
        p.append(f32(p[-1] + step))
    return p


def loglinear(levels, n):
    p = positions(len(levels))
    vals = [f32(np.log(f32(x))) for x in reversed(levels)]
    q = positions(n)
    q[0] = max(q[0], p[0])
    q[-1] = min(q[-1], p[-1])
    out, j = [], 0
    for qi in q:
        while j + 2 < len(p) and qi > p[j + 1]:
            j += 1
        c = float(f32(qi - p[j])) / float(f32(p[j + 1] - p[j]))
        out.append(float(vals[j]) * (1 - c) + c * float(vals[j + 1]))
    return [f32(math.exp(out[n - 1 - i])) for i in range(n)]


def ays(levels, n):
    r = [f32(x) for x in levels] if n + 1 == 11 else loglinear(levels, n + 1)
    r[n] = 0
    return r


# ---------------------------------------------------------------- flow-matching schedules
def S(e, x):
    return f32(e / f32(e + f32(f32(f32(1) / x) - f32(1))))


def ltx2(n, tokens=4096, max_shift=2.05, base_shift=0.95, stretch=True, terminal=0.1):
    if n == 0:
        return [0]
    m = f32(f32(f32(max_shift) - f32(base_shift)) / f32(3072))
    mu = fma(f32(tokens), m, fma(f32(-1024), m, f32(base_shift)))
    e = f32(np.exp(mu))
    term = min(max(f32(terminal), f32(0)), f32(0.99))
    v = []
    for i in range(n + 1):
        x = f32(f32(1) - f32(f32(i) / f32(n)))
        v.append(S(e, x) if x != 0 else x)
    if stretch and n >= 2:
        k = f32(f32(f32(1) - v[n - 1]) / f32(f32(1) - term))
        if k > 1e-8:
            v = [f32(f32(1) - f32(f32(f32(1) - x) / k)) for x in v[:n]] + [v[n]]
    v[n] = 0
    return v


def acklam(p):
    a = [-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02, 1.383577518672690e+02,
         -3.066479806614716e+01, 2.506628277459239e+00]
    b = [-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02, 6.680131188771972e+01,
         -1.328068155288572e+01]
    c = [-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00, -2.549732539343734e+00,
         4.374664141464968e+00, 2.938163982698783e+00]
    d = [7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00, 3.754408661907416e+00]
    if p < 0.02425:
        q = math.sqrt(-2 * math.log(p))
        return (((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) / \
            ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1)
    if p > 1 - 0.02425:
        q = math.sqrt(-2 * math.log(1 - p))
        return -(((((c[0] * q + c[1]) * q + c[2]) * q + c[3]) * q + c[4]) * q + c[5]) / \
            ((((d[0] * q + d[1]) * q + d[2]) * q + d[3]) * q + 1)
    q = p - 0.5
    r = q * q
    return (((((a[0] * r + a[1]) * r + a[2]) * r + a[3]) * r + a[4]) * r + a[5]) * q / \
        (((((b[0] * r + b[1]) * r + b[2]) * r + b[3]) * r + b[4]) * r + 1)


def logit_normal(n, seq_len, mean=0.0, std=1.5, lmin=-15.0, lmax=18.0, aware=True):
    mean = f32(mean)
    if seq_len > 0 and aware:
        mean = f32(mean + f32(f32(0.5) * f32(np.log(f32(f32(seq_len) / f32(1024))))))
    up = f32(f32(1) / f32(f32(1) + f32(np.exp(f32(-f32(lmax) / f32(2))))))
    lo = f32(f32(1) / f32(f32(1) + f32(np.exp(f32(-f32(lmin) / f32(2))))))
    v = [f32(0)] * (n + 1)
    for i in range(n + 1 if n > 0 else 0):
        u = f32(f32(i) / f32(n))
        z = -np.inf if u <= 0 else (np.inf if u >= 1 else f32(acklam(float(u))))
        with np.errstate(over="ignore"):
            s = f32(f32(1) / f32(f32(1) + f32(np.exp(f32(f32(f32(std) * f32(z)) - mean)))))
        s = min(max(s, lo), up)
        v[i] = s
    v[n] = 0
    return v


def flux2(n, L):
    Lf = f32(L)
    if L < 4301:
        m200 = f32(f32(f32(0.00016927) * Lf) + f32(0.45666666))
        m10 = f32(f32(f32(0.000087380955) * Lf) + f32(1.8983333))
        a = f32(f32(m200 - m10) / f32(190))
        mu = f32(f32(a * f32(n)) + f32(m200 - f32(f32(200) * a)))
    else:
        mu = f32(f32(f32(0.00016927) * Lf) + f32(0.45666666))
    if n == 0:
        return [1]
    e = f32(np.exp(mu))
    v = []
    for i in range(n + 1):
        x = f32(f32(1) - f32(f32(i) / f32(n)))
        v.append(f32(0) if x <= 0 else (f32(1) if x >= 1 else S(e, x)))
    v[n] = 0
    return v


def flux(n, L, base_seq=256, max_seq=4096, base_shift=0.5, max_shift=1.15, term=0.0):
    m = f32(f32(f32(max_shift) - f32(base_shift)) / f32(max_seq - base_seq))
    mu = f32(f32(f32(L) * m) + f32(f32(base_shift) - f32(m * f32(base_seq))))
    if n == 0:
        return [1]
    e = f32(np.exp(mu))
    v = []
    for i in range(n + 1):
        x = f32(f32(1) - f32(f32(i) / f32(n)))
        v.append(f32(0) if x <= 0 else S(e, x))
    if n != 1 and term > 0:
        k = f32(f32(f32(1) - v[n - 1]) / f32(f32(1) - f32(term)))
        if k > 0 and np.isfinite(k):
            v = [f32(f32(1) - f32(f32(f32(1) - x) / k)) for x in v[:n]] + [v[n]]
    v[n] = 0
    return v


def llada(n, uniform=False):
    if n == 0:
        return [1]
    out = []
    for i in range(n):
        u = f32(f32(i) / f32(n))
        if uniform:
            out.append(f32(f32(1) - u))
        else:
            s = fma(f32(0.999), u, f32(0.001))
            inner = f32(f32(1) - f32(np.power(s, f32(1.17))))
            out.append(f32(f32(1) - f32(np.power(f32(f32(1) - f32(np.power(inner, f32(0.8)))), f32(1.1)))))
    return out + [0]


def main():
    lines = []

    def put(name, vals):
        lines.append("%s %d %s" % (name, len(vals), " ".join("%.9g" % float(v) for v in vals)))

    put("compvis_sigmas_table", SIG)
    formulas = [("discrete", discrete), ("karras", karras), ("exponential", exponential),
                ("sgm_uniform", sgm_uniform), ("simple", simple), ("smoothstep", smoothstep),
                ("kl_optimal", kl_optimal), ("lcm", lcm), ("beta", beta), ("bong_tangent", bong_tangent)]
    flow = shifted_t_to_sigma(3.0)
    flow_min, flow_max = flow(0), flow(999)
    for n in (1, 2, 4, 11, 25):
        for name, fn in formulas:
            put("compvis_%s_n%d" % (name, n), fn(n, SIG[0], SIG[999], compvis_t_to_sigma))
            put("flow3_%s_n%d" % (name, n), fn(n, flow_min, flow_max, flow))
    for n in (30, 38, 300):
        put("simple_timesteps_n%d" % n, simple(n, 0, 0, float))
    put("compvis_beta_n150", beta(150, SIG[0], SIG[999], compvis_t_to_sigma))
    put("compvis_beta_a05b07_n10", beta(10, SIG[0], SIG[999], compvis_t_to_sigma, 0.5, 0.7))
    for n in (0, 1, 5, 10, 20, 33):
        put("ays_sd1_n%d" % n, ays(AYS_SD1, n))
        put("ays_svd_n%d" % n, ays(AYS_SVD, n))
    for n in (21, 40):
        r = loglinear(GITS_20, n + 1)
        r[n] = 0
        put("gits_n%d" % n, r)
    for n in (1, 2, 8, 30):
        put("ltx2_seq0_n%d" % n, ltx2(n))
        put("ltx2_seq1024_n%d" % n, ltx2(n, tokens=1024))
        put("ltx2_seq4096_nostretch_n%d" % n, ltx2(n, stretch=False))
        put("ltx2_seq4096_terminal2_n%d" % n, ltx2(n, terminal=2.0))
        put("logit_normal_seq0_n%d" % n, logit_normal(n, 0))
        put("logit_normal_seq4096_n%d" % n, logit_normal(n, 4096))
        put("logit_normal_seq4096_mu05_n%d" % n, logit_normal(n, 4096, mean=0.5))
        put("flux2_seq1024_n%d" % n, flux2(n, 1024))
        put("flux2_seq4300_n%d" % n, flux2(n, 4300))
        put("flux2_seq4301_n%d" % n, flux2(n, 4301))
        put("flux_seq256_n%d" % n, flux(n, 256))
        put("flux_seq4096_n%d" % n, flux(n, 4096))
        put("flux_qwen21_seq8192_n%d" % n, flux(n, 8192, max_seq=8192, max_shift=0.9, term=0.02))
        put("llada_n%d" % n, llada(n))
        put("llada_uniform_n%d" % n, llada(n, True))
    os.makedirs(os.path.dirname(OUT), exist_ok=True)
    with open(OUT, "w") as f:
        f.write("\n".join(lines) + "\n")
    print("wrote", OUT, len(lines), "records")


if __name__ == "__main__":
    main()
