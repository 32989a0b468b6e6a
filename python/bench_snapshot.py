#!/usr/bin/env python3
"""Times Board.snapshot, Board.restore and Board.fork on the firmware at 1 s (median of rounds)."""
import os
import statistics
import sys
import time
from pathlib import Path

import boardsim

IMAGES = Path(os.environ.get("FIRMWARE_BUILD_DIR") or Path(__file__).parents[1] / "build" / "firmware")


def median_us(call, rounds=15, per_round=40):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(per_round):
            call()
        times.append((time.perf_counter() - start) / per_round * 1e6)
    return statistics.median(times), min(times)


def main():
    starter, firmware = IMAGES / "starter.elf", IMAGES / "firmware.elf"
    board = boardsim.Board(starter, firmware)
    board.run_for(float(sys.argv[1]) if len(sys.argv) > 1 else 1.0)
    state = board.snapshot()
    print(f"state at {board.now:.3f} s: {len(state)} bytes, {len(board.events())} events recorded")
    for name, call in [("snapshot", board.snapshot),
                       ("restore", lambda: boardsim.Board.restore(state, starter, firmware)),
                       ("fork", board.fork),
                       ("new Board (reference)", lambda: boardsim.Board(starter, firmware))]:
        med, best = median_us(call)
        print(f"{name:24} median {med:8.1f} us   best {best:8.1f} us")


if __name__ == "__main__":
    main()
