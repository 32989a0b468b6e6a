#!/usr/bin/env python3
"""What the profile costs: the whole board run with --no-skip, without and with --profile.

Each round runs the board once without and once with all four profile outputs (--profile,
--profile-json, --timeline, --coverage), in alternating order, so a slow spell on the shared
machine hits both alike. Reports the wall-time ratio profiled/plain per round, then the median
and minimum over rounds, and checks that both runs counted the same cycles and instructions.
--skip adds the same pair with the idle fast-forward on. Standard library only.
"""

import argparse
import re
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def run(cmd):
    """Runs cmd; returns (seconds, stdout). A non-zero exit status is an error."""
    t0 = time.perf_counter()
    p = subprocess.run(cmd, capture_output=True, text=True)
    seconds = time.perf_counter() - t0
    if p.returncode != 0:
        sys.exit(f"exit status {p.returncode}: {' '.join(map(str, cmd))}\n{p.stderr}")
    return seconds, p.stdout


def counts(summary):
    """The summary's cycle and instruction counts."""
    found = {}
    for key in ("cycles", "instructions"):
        m = re.search(rf"^{key}\s+([\d,]+)", summary, re.M)
        found[key] = int(m.group(1).replace(",", "")) if m else None
    return found


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=str(ROOT / "build" / "host"),
                    help="host build tree (build/host)")
    ap.add_argument("--firmware", default=str(ROOT / "build" / "firmware"),
                    help="firmware build tree with starter.elf and firmware.elf (build/firmware)")
    ap.add_argument("--time", default="60s", help="simulated time of each run (60s)")
    ap.add_argument("--rounds", type=int, default=7, help="interleaved rounds (7)")
    ap.add_argument("--skip", action="store_true",
                    help="also the pair with the idle fast-forward on (without --no-skip)")
    args = ap.parse_args()

    boardsim = Path(args.build) / "Simulator" / "boardsim"
    fw = Path(args.firmware)
    images = [fw / "starter.elf", fw / "firmware.elf"]
    for f in [boardsim, *images]:
        if not f.is_file():
            sys.exit(f"{f} not found: build the host and firmware presets first")

    modes = [("--no-skip", ["--no-skip"])]
    if args.skip:
        modes.append(("skip", []))
    with tempfile.TemporaryDirectory(prefix="bench-profile-") as tmp:
        out = Path(tmp)
        outputs = ["--profile", out / "p.callgrind", "--profile-json", out / "p.json",
                   "--timeline", out / "t.json", "--coverage", out / "c.info"]
        for mode, extra in modes:
            base = [boardsim, "--fast", "--no-live", "--time", args.time, *extra]
            plain_cmd = [*base, *images]
            prof_cmd = [*base, *outputs, *images]
            ratios = []
            for r in range(args.rounds):
                pair = [("plain", plain_cmd), ("profiled", prof_cmd)]
                if r % 2:
                    pair.reverse()
                walls, summaries = {}, {}
                for name, cmd in pair:
                    walls[name], summaries[name] = run(cmd)
                a, b = counts(summaries["plain"]), counts(summaries["profiled"])
                if a != b:
                    sys.exit(f"{mode}: counts differ: plain {a}, profiled {b}")
                ratio = walls["profiled"] / walls["plain"]
                ratios.append(ratio)
                print(f"{mode} round {r + 1}/{args.rounds}: plain {walls['plain']:.3f} s, "
                      f"profiled {walls['profiled']:.3f} s, ratio {ratio:.3f}", flush=True)
            print(f"{mode}: {args.time} of firmware, profiled/plain wall time over "
                  f"{args.rounds} rounds: median {statistics.median(ratios):.3f}, "
                  f"min {min(ratios):.3f}")


if __name__ == "__main__":
    main()
