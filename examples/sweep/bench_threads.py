#!/usr/bin/env python3
"""Times boards from the sweep's snapshot run one after another against the same in threads."""
import argparse
import statistics
import threading
import time

import scan_sweep


def one_after_another(boards, duration):
    for b in boards:
        b.run_for(duration)


def side_by_side(boards, duration):
    threads = [threading.Thread(target=b.run_for, args=(duration,)) for b in boards]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def main():
    ap = argparse.ArgumentParser(description=__doc__)
    ap.add_argument("--boards", type=int, default=4)
    ap.add_argument("--run", default="300s", help="simulated time each board runs (default 300s)")
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    _, start = scan_sweep.boot()
    times = {one_after_another: [], side_by_side: []}
    for _ in range(args.rounds):
        for how in times:  # interleaved, so a busy moment of the machine hits both
            boards = [scan_sweep.restore(start) for _ in range(args.boards)]
            began = time.perf_counter()
            how(boards, args.run)
            times[how].append(time.perf_counter() - began)
            ends = {b.now for b in boards}
            assert len(ends) == 1, f"boards ended apart: {ends}"
    for how, ts in times.items():
        print(f"{how.__name__:18} {args.boards} boards x {args.run}: "
              f"median {statistics.median(ts):.3f} s, best {min(ts):.3f} s")
    serial, threaded = (statistics.median(ts) for ts in times.values())
    print(f"speed-up {serial / threaded:.2f}x")


if __name__ == "__main__":
    main()
