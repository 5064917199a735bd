#!/usr/bin/python3
"""PyTorch peer of bench/bench_prefetch: a chain of 24 linear layers (F32 2048 x 2048, 64
columns, y = tanh(W y + b)) whose weights live in "params" memory and are copied into a pool of
slots holding a quarter of them before each layer runs: serially, or one layer ahead on a copy
thread while the current layer computes. Copies run at memory speed or are paced to a rate.
Run: /usr/bin/python3 tools/bench_prefetch_peer.py [runs] [copy GB/s]
"""
import sys
import time
from concurrent.futures import ThreadPoolExecutor

import torch

LAYERS, DIM, BATCH = 24, 2048, 64


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    gbs = float(sys.argv[2]) if len(sys.argv) > 2 else 2.0
    torch.set_num_threads(2)
    g = torch.Generator().manual_seed(4242)
    weights = [torch.randn(DIM, DIM, generator=g) * (2.0 / DIM ** 0.5) for _ in range(LAYERS)]
    biases = [torch.randn(DIM, generator=g) * 0.2 for _ in range(LAYERS)]
    slots = [torch.empty(DIM, DIM) for _ in range(LAYERS // 4)]
    x0 = torch.randn(BATCH, DIM, generator=g)
    nbytes = DIM * DIM * 4

    def copy(i, rate):
        start = time.perf_counter()
        slot = slots[i % len(slots)]
        slot.copy_(weights[i])
        if rate > 0:
            left = start + nbytes / rate - time.perf_counter()
            if left > 0:
                time.sleep(left)
        return slot

    def run(prefetch, rate, pool):
        y = x0
        if not prefetch:
            for i in range(LAYERS):
                w = copy(i, rate)
                y = torch.tanh(torch.addmm(biases[i], y, w.t()))
            return y
        pending = pool.submit(copy, 0, rate)
        for i in range(LAYERS):
            w = pending.result()
            if i + 1 < LAYERS:
                pending = pool.submit(copy, i + 1, rate)
            y = torch.tanh(torch.addmm(biases[i], y, w.t()))
        return y

    with ThreadPoolExecutor(max_workers=1) as pool:
        for rate in (0.0, gbs * 1e9):
            for prefetch in (False, True):
                run(prefetch, rate, pool)  # warm-up
                start = time.perf_counter()
                for _ in range(runs):
                    run(prefetch, rate, pool)
                ms = (time.perf_counter() - start) * 1000.0 / runs
                label = "%s, copies %s" % ("prefetch" if prefetch else "no prefetch",
                                           "at memory speed" if rate == 0 else "%.1f GB/s" % gbs)
                print("%-34s %12.1f" % (label, ms))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
