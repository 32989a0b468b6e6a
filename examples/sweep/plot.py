#!/usr/bin/env python3
"""Runs the arrival-phase sweep over the machine's cores and plots LED_RTxD's dark time against phase."""
import argparse
import concurrent.futures
import os
import sys
import time

import scan_sweep
from scan_sweep import MS, US

_start = None  # a worker process's copy of the start, sent once


def _take(start):
    global _start
    _start = start


def _run_restored(phases, step):
    """In a worker process: each phase on its own board restored from the start's bytes."""
    return [scan_sweep.sweep_case(scan_sweep.restore(_start), _start, p, step) for p in phases]


def sweep(step, workers, threads):
    """Every case of the sweep at `step` µs, in phase order."""
    parent, start = scan_sweep.boot()
    phases = scan_sweep.phases_us(step)
    if threads:
        # Boards run without the GIL; forks are taken one at a time, as the GIL has it.
        with concurrent.futures.ThreadPoolExecutor(workers) as pool:
            one = lambda p: scan_sweep.sweep_case(parent.fork(), start, p, step)  # noqa: E731
            cases = list(pool.map(one, phases))
        return start, cases
    chunks = [phases[i::workers] for i in range(workers)]
    with concurrent.futures.ProcessPoolExecutor(workers, initializer=_take, initargs=(start,)) as pool:
        done = pool.map(_run_restored, chunks, [step] * len(chunks))
        cases = sorted((c for chunk in done for c in chunk), key=lambda c: c.phase)
    return start, cases


def faults(cases):
    """The cases that break what the tests assert, as lines naming the phase."""
    out = []
    for c in cases:
        if c.rxd_byte != c.byte:
            out.append(f"{c.phase / US:g} us: RxD_Byte {c.rxd_byte:#04x}, sent {c.byte:#04x}")
        if c.dark is None or min(abs(c.dark - 144 * MS), abs(c.dark - 160 * MS)) > US:
            shown = "never lit again" if c.dark is None else f"dark {c.dark / MS:.3f} ms"
            out.append(f"{c.phase / US:g} us: LED_RTxD {shown}")
    return out


def plot(start, cases, step, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    x = [c.phase / MS for c in cases]
    y = [float("nan") if c.dark is None else c.dark / MS for c in cases]
    frame = sorted(c.received - start.time - c.phase for c in cases)[len(cases) // 2]
    at_decay = (start.decay_tick - start.time - frame) / MS

    fig, ax = plt.subplots(figsize=(9, 4.8), dpi=110)
    ax.axvspan(at_decay, 4, color="tab:orange", alpha=0.08)
    ax.plot(x, y, drawstyle="steps-post", color="tab:blue", linewidth=1.2)
    ax.plot(x, y, "o", color="tab:blue", markersize=2.2 if len(cases) <= 1000 else 0.8)
    for level, cycles in ((144, 9), (160, 10)):
        n = sum(1 for v in y if abs(v - level) < 1e-3)
        ax.axhline(level, color="grey", linestyle=":", linewidth=0.8)
        left = level == 144
        ax.text(0.05 if left else 3.95, level + 1.2, f"{level} ms = {cycles} scan cycles ({n} phases)",
                ha="left" if left else "right", va="bottom", fontsize=9)
    ax.axvline(at_decay, color="tab:red", linestyle="--", linewidth=1)
    ax.text(at_decay + 0.04, 150.5, "byte complete at the decay tick (scan phase 1):\n"
            "a later byte misses this decay,\nso LED_RTxD stays dark one slot longer", fontsize=8.5,
            color="tab:red", va="bottom")
    ax.set_xlim(0, 4)
    ax.set_ylim(136, 168)
    before = scan_sweep.BEFORE_DECAY / MS
    ax.set_xlabel(f"arrival phase: the byte's start bit after the snapshot, {before:g} ms before the "
                  "decay tick (ms)")
    ax.set_ylabel("LED_RTxD dark time (ms)")
    ax.set_title(f"One received byte at every arrival phase: {len(cases)} phases, {step} µs apart",
                 fontsize=11)
    ax.grid(True, axis="x", linewidth=0.3)
    fig.tight_layout()
    fig.savefig(path)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("out", metavar="OUT.png", help="the picture to write")
    ap.add_argument("--step-us", type=int, default=None,
                    help="phase step in microseconds (default SWEEP_STEP_US, else 10)")
    ap.add_argument("-j", "--workers", type=int, default=os.cpu_count(),
                    help="processes (or threads) to run the cases on (default: every core)")
    ap.add_argument("--threads", action="store_true",
                    help="run the cases on threads of this process instead of processes")
    args = ap.parse_args(argv)
    given = args.step_us is not None
    try:
        step = scan_sweep.step_us({"SWEEP_STEP_US": str(args.step_us)} if given else os.environ)
    except ValueError as e:
        ap.error(str(e).replace("SWEEP_STEP_US", "--step-us") if given else str(e))
    if args.workers < 1:
        ap.error(f"--workers {args.workers}: expected 1 or more")

    began = time.perf_counter()
    start, cases = sweep(step, args.workers, args.threads)
    took = time.perf_counter() - began
    plot(start, cases, step, args.out)
    how = "threads" if args.threads else "processes"
    print(f"{len(cases)} phases on {args.workers} {how} in {took:.2f} s; wrote {args.out}")
    bad = faults(cases)
    for line in bad:
        print(line, file=sys.stderr)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
