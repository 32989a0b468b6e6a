#!/usr/bin/env python3
"""What Board(profile=True) costs in Python: a fresh board run for --time (10 s of firmware by
default) profiled, unprofiled (the translator) and unprofiled with jit=False, in rotating order
each round so a busy spell of the shared machine hits all alike. Each run's cycles and
instructions must agree; prints each round's wall times, then each kind's median and its ratio
to the profiled board's."""
import argparse
import os
import statistics
import time
from pathlib import Path

import boardsim

IMAGES = Path(os.environ.get("FIRMWARE_BUILD_DIR") or Path(__file__).parents[1] / "build" / "firmware")
KINDS = {"profiled": dict(), "profile=False": dict(profile=False),
         "profile=False, jit=False": dict(profile=False, jit=False)}


def run(duration, kwargs):
    start = time.perf_counter()
    board = boardsim.Board(IMAGES / "starter.elf", IMAGES / "firmware.elf", **kwargs)
    board.run_for(duration)
    return time.perf_counter() - start, (board.cycles, board.instructions)


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--time", default="10s", help="simulated time of each run (default 10s)")
    ap.add_argument("--rounds", type=int, default=7)
    args = ap.parse_args()
    names = list(KINDS)
    walls = {n: [] for n in names}
    for r in range(args.rounds):
        order = names[r % len(names):] + names[:r % len(names)]
        counts = {}
        for n in order:
            wall, counts[n] = run(args.time, KINDS[n])
            walls[n].append(wall)
        if len(set(counts.values())) != 1:
            raise SystemExit(f"round {r + 1}: counts differ: {counts}")
        print(f"round {r + 1}: " + ", ".join(f"{n} {walls[n][-1] * 1e3:.1f} ms" for n in names),
              flush=True)
    cycles, instructions = counts[names[0]]
    print(f"{args.time} of firmware ({cycles} cycles, {instructions} instructions), "
          f"median of {args.rounds} rounds:")
    base = statistics.median(walls["profiled"])
    for n in names:
        med = statistics.median(walls[n])
        ratios = [w / p for w, p in zip(walls[n], walls["profiled"])]
        print(f"  {n:26} {med * 1e3:8.1f} ms  {med / base:.3f} of profiled "
              f"(per round: median {statistics.median(ratios):.3f}, min {min(ratios):.3f})")


if __name__ == "__main__":
    main()
