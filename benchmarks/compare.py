#!/usr/bin/env python3
"""Speed of our core against QEMU and Unicorn on the same Thumb programs, and the whole board's speed.

Every measurement is the wall time of a whole process. Each loop runs at two sizes; the
difference gives the speed with start-up taken out, and start-up is reported on its own. Rounds
interleave all peers (in a rotating order), so a slow spell on the shared machine hits every
peer alike; the ratios ours/peer are taken per round, then the median and minimum over rounds.
Standard library only. Peers that are not installed are skipped, and the output says so.
"""

import argparse
import json
import os
import re
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zlib
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
PEER_DIR = Path(__file__).resolve().parent / "peer"
OUR_FLASH = 0x08000000
QEMU_FLASH = 0x00000000  # microbit (nRF51): flash at 0, RAM at 0x20000000
RUN_TIMEOUT_S = 600
# Far beyond any loop here, yet below the 2^64-tick time limit (5.1e13 cycles at 8 MHz): a limit
# the bare run saturates to that end makes the core's run loop spin without executing.
OUR_MAX_CYCLES = 10**13


class BenchError(Exception):
    pass


@dataclass
class Loop:
    name: str
    sources: list  # in PEER_DIR: assembler (COUNT) or the C benchmark and its start-up (ITERATIONS)
    what: str
    unit: str  # what the count counts, singular
    small: int
    large: int

    @property
    def compiled(self):
        return any(src.endswith(".c") for src in self.sources)


@dataclass
class Peer:
    name: str
    target: str  # "ours": linked at 0x08000000, stops at BKPT; "qemu": at 0, semihosting exit
    command: list
    result_json: bool  # prints registers as JSON (checked against the expected result)


@dataclass
class Sample:
    small_s: float  # wall time of the small size's run
    large_s: float


def expected_crc():
    """The CRC the realistic loop must leave in r4: its source data is the same 32-bit LCG."""
    x, data = 0x12345678, bytearray()
    for _ in range(1024):
        x = (x * 1664525 + 1013904223) & 0xFFFFFFFF
        data += struct.pack("<I", x)
    return zlib.crc32(bytes(data))


def run(cmd, what, timeout=RUN_TIMEOUT_S):
    """Runs cmd; returns (seconds, stdout, stderr). A non-zero exit status is an error."""
    t0 = time.perf_counter()
    try:
        p = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        raise BenchError(f"{what}: no end after {timeout} s: {' '.join(map(str, cmd))}")
    seconds = time.perf_counter() - t0
    if p.returncode != 0:
        tail = (p.stderr or p.stdout).strip().splitlines()[-3:]
        raise BenchError(f"{what}: exit status {p.returncode} from {' '.join(map(str, cmd))}"
                         + "".join("\n  " + line for line in tail))
    return seconds, p.stdout, p.stderr


def build_image(gcc, objcopy, loop, target, count, out_dir):
    """Builds loop.sources for the target at the given count; returns (elf, flat binary)."""
    stem = out_dir / f"{loop.name}-{target}-{count}"
    elf, binary = stem.with_suffix(".elf"), stem.with_suffix(".bin")
    base = OUR_FLASH if target == "ours" else QEMU_FLASH
    cmd = [gcc, "-mcpu=cortex-m0", "-mthumb", "-nostdlib"]
    if loop.compiled:
        cmd += ["-O2", "-ffreestanding", f"-DITERATIONS={count}"]
    else:
        cmd += [f"-DCOUNT={count}"]
    if target == "qemu":
        cmd.append("-DSEMIHOSTING")
    cmd += ["-T", PEER_DIR / "peer.ld", f"-Wl,--defsym=flash_base={base:#x}",
            "-Wl,--no-warn-rwx-segments", "-o", elf] + [PEER_DIR / src for src in loop.sources]
    if loop.compiled:
        cmd.append("-lgcc")  # division helpers
    run(cmd, f"building {' '.join(loop.sources)}")
    run([objcopy, "-O", "binary", elf, binary], f"objcopy of {elf.name}")
    return elf, binary


def expected_checksums(counts, out_dir):
    """The C benchmark's checksum at each count, from the same source built for the host."""
    cc = shutil.which("cc") or shutil.which("gcc")
    if not cc:
        raise BenchError("no host C compiler (cc, gcc) for the CPU benchmark's expected checksum")
    exe = out_dir / "cpu_host"
    run([cc, "-O2", "-o", exe, PEER_DIR / "cpu_host.c", PEER_DIR / "cpu.c"],
        "building the CPU benchmark for the host")
    return {n: int(run([exe, str(n)], "cpu_host")[1].strip(), 16) for n in counts}


def check_result(peer, loop, count, stdout, stderr, expect):
    """Checks what a peer leaves: the final registers it prints, or (QEMU) the checksum the CPU
    benchmark writes through semihosting. Returns our core's instruction count or None."""
    if not peer.result_json:
        if loop.name == "cpu":
            m = re.search(r"^([0-9a-f]{8})$", stdout + stderr, re.M)
            if not m or int(m.group(1), 16) != expect["cpu"][count]:
                raise BenchError(f"{peer.name}, cpu benchmark: wrote "
                                 f"{m.group(1) if m else 'no checksum'}, expected "
                                 f"{expect['cpu'][count]:08x} (the host build's)")
        return None
    try:
        regs = json.loads(stdout)
    except json.JSONDecodeError:
        raise BenchError(f"{peer.name}, {loop.name}: output is not JSON: {stdout[:200]!r}")
    if loop.name == "crc" and regs.get("r4") != expect["crc"]:
        raise BenchError(f"{peer.name}, crc loop: r4 = {regs.get('r4')}, expected CRC "
                         f"{expect['crc']}")
    if loop.name == "cpu" and regs.get("r0") != expect["cpu"][count]:
        raise BenchError(f"{peer.name}, cpu benchmark: checksum r0 = {regs.get('r0', 0):08x}, "
                         f"expected {expect['cpu'][count]:08x} (the host build's)")
    if loop.name == "busy" and regs.get("r0") != 0:
        raise BenchError(f"{peer.name}, busy loop: r0 = {regs.get('r0')} at the stop, expected 0")
    return regs.get("instructions")


def median(xs):
    return statistics.median(xs) if xs else float("nan")


def fmt(x, digits=1):
    return "-" if x != x else f"{x:,.{digits}f}"  # x != x: NaN


def table(header, rows):
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]

    def line(r):  # first column left-aligned, numbers right-aligned
        return "  ".join(str(c).ljust(w) if i == 0 else str(c).rjust(w)
                         for i, (c, w) in enumerate(zip(r, widths)))

    return "\n".join([line(header), line(["-" * w for w in widths])] + [line(r) for r in rows])


def loop_benchmarks(args, build, out):
    gcc, objcopy = shutil.which("arm-none-eabi-gcc"), shutil.which("arm-none-eabi-objcopy")
    if not gcc or not objcopy:
        raise BenchError("arm-none-eabi-gcc / arm-none-eabi-objcopy not found (gcc-arm-none-eabi, "
                         "binutils-arm-none-eabi)")
    boardsim = build / "Simulator" / "boardsim"
    if not boardsim.is_file():
        raise BenchError(f"{boardsim} not found: build the host preset first "
                         "(cmake --preset host && cmake --build --preset host)")

    scale = args.scale
    loops = [
        Loop("busy", ["busy.S"], "busy loop: subs r0, #1; bne", "iteration",
             max(1, int(1_000_000 * scale)), int(100_000_000 * scale)),
        Loop("crc", ["crc.S"],
             "realistic loop: copy 4 KiB flash->SRAM, bitwise CRC-32, call per byte", "pass",
             max(1, int(5 * scale)), int(500 * scale)),
        Loop("cpu", ["cpu_start.S", "cpu.c"],
             "CPU benchmark (C, gcc -O2): linked list + merge sort, 8x8 matrix, lexer, CRC-16/32",
             "iteration", max(1, int(10 * scale)), int(1000 * scale)),
    ]  # a count of 0 would run the assembler loops 2^32 times
    for lp in loops:
        if lp.large <= lp.small:
            raise BenchError(f"--scale {scale}: the {lp.name} loop's two sizes are one; "
                             "use a larger scale")
        if lp.large >= 2**32:
            raise BenchError(f"--scale {scale}: the {lp.name} loop's count {lp.large:,} does not "
                             "fit the 32-bit counter; use a smaller scale")

    peers = [Peer("ours (boardsim --bare)", "ours",
                  [boardsim, "--max-cycles", str(OUR_MAX_CYCLES), "--bare"], True)]
    if args.baseline:
        peers.append(Peer(f"baseline ({args.baseline})", "ours",
                          [baseline_boardsim(args), "--max-cycles", str(OUR_MAX_CYCLES), "--bare"],
                          True))
    skipped = []
    qemu = shutil.which("qemu-system-arm")
    if qemu:
        base = [qemu, "-M", "microbit", "-nodefaults", "-display", "none", "-semihosting"]
        peers.append(Peer("qemu -icount shift=0", "qemu", base + ["-icount", "shift=0", "-kernel"],
                          False))
        peers.append(Peer("qemu", "qemu", base + ["-kernel"], False))
    else:
        skipped.append("qemu: qemu-system-arm not found (apt-get install -y qemu-system-arm)")
    unicorn = build / "benchmarks" / "unicorn_run"
    if unicorn.is_file():
        peers.append(Peer("unicorn", "unicorn", [unicorn], True))
    else:
        skipped.append(f"unicorn: {unicorn} not built (needs libunicorn-dev at configure time)")

    valgrind = shutil.which("valgrind") if args.callgrind else None
    if args.callgrind and not valgrind:
        raise BenchError("--callgrind: valgrind not found (apt-get install -y valgrind)")
    with tempfile.TemporaryDirectory(prefix="bench-loops-") as tmp:
        cpu = next(lp for lp in loops if lp.name == "cpu")
        expect = {"crc": expected_crc(), "cpu": expected_checksums((cpu.small, cpu.large), Path(tmp))}
        images = {}  # (loop, target, count) -> path the peer runs
        for lp in loops:
            for count in (lp.small, lp.large):
                for target in ("ours", "qemu"):
                    elf, binary = build_image(gcc, objcopy, lp, target, count, Path(tmp))
                    images[(lp.name, target, count)] = elf
                    if target == "ours":
                        images[(lp.name, "unicorn", count)] = binary

        series = {(lp.name, p.name): [] for lp in loops for p in peers}
        instructions = {}  # (loop, count) -> our core's count; the same program on every peer
        for r in range(args.rounds):
            order = peers[r % len(peers):] + peers[:r % len(peers)]
            for lp in loops:
                for p in order:
                    times = []
                    for count in (lp.small, lp.large):
                        cmd = p.command + [images[(lp.name, p.target, count)]]
                        s, stdout, stderr = run(cmd, f"{p.name}, {lp.name} loop")
                        n = check_result(p, lp, count, stdout, stderr, expect)
                        if n is not None:
                            instructions[(lp.name, count)] = n
                        times.append(s)
                    if times[1] <= times[0]:
                        raise BenchError(f"{p.name}, {lp.name} loop: the large run took no longer "
                                         f"than the small one ({times[1]:.3f} s, {times[0]:.3f} "
                                         "s); use a larger --scale")
                    series[(lp.name, p.name)].append(Sample(*times))
            print(f"  round {r + 1}/{args.rounds} done", file=sys.stderr)

        host_per_sim = {}  # (loop, peer) -> callgrind's host instructions per simulated one
        for lp in loops:
            for p in (p for p in peers if p.target == "ours" and valgrind):
                ir, sim = [], []
                for count in (lp.small, lp.large):
                    cmd = [valgrind, "--tool=callgrind", "--callgrind-out-file=/dev/null"] + \
                        p.command + [images[(lp.name, p.target, count)]]
                    _, stdout, stderr = run(cmd, f"callgrind, {p.name}, {lp.name} loop")
                    counts = re.findall(r"Collected : (\d+)", stderr)
                    if not counts:
                        raise BenchError("callgrind printed no 'Collected' count")
                    ir.append(int(counts[-1]))
                    sim.append(check_result(p, lp, count, stdout, stderr, expect))
                host_per_sim[(lp.name, p.name)] = (ir[1] - ir[0]) / (sim[1] - sim[0])
            if valgrind:
                print(f"  callgrind, {lp.name} done", file=sys.stderr)

    ours = peers[0].name
    for lp in loops:
        d_instr = instructions[(lp.name, lp.large)] - instructions[(lp.name, lp.small)]
        per_unit = d_instr / (lp.large - lp.small)
        out.append(f"{lp.what}\n  sizes {lp.small:,} and {lp.large:,}, {args.rounds} round(s); "
                   f"{per_unit:g} instructions per {lp.unit} (counted by our core)")
        ours_ips = [d_instr / (s.large_s - s.small_s) for s in series[(lp.name, ours)]]
        rows = []
        for p in peers:
            samples = series[(lp.name, p.name)]
            ips = [d_instr / (s.large_s - s.small_s) for s in samples]
            startup = [s.small_s - instructions[(lp.name, lp.small)] / v
                       for s, v in zip(samples, ips)]
            ratios = [o / v for o, v in zip(ours_ips, ips)]
            rows.append([p.name, fmt(median(ips) / 1e6), fmt(max(ips) / 1e6),
                         fmt(median(startup) * 1e3), fmt(median(ratios), 2), fmt(min(ratios), 2)])
            if valgrind:
                rows[-1].append(fmt(host_per_sim.get((lp.name, p.name), float("nan")), 2))
        header = ["peer", "MIPS median", "MIPS best", "start-up ms", "ours/peer median",
                  "ours/peer min"]
        if valgrind:
            header.append("host instr / sim instr")
            out.append("  host instructions per simulated instruction: callgrind, the same two sizes "
                       "(start-up taken out)")
        out.append(table(header, rows))
        out.append("")
    for s in skipped:
        out.append(f"skipped {s}")
    if skipped:
        out.append("")


def parse_summary(text):
    """The summary lines boardsim prints after a run, by their first words."""
    values = {}
    for line in text.splitlines():
        m = re.match(r"(simulated time|cycles|instructions|skipped cycles|wall time|speed)\s+"
                     r"([0-9.]+)", line)
        if m:
            values[m.group(1)] = float(m.group(2))
    for key in ("instructions", "wall time"):
        if key not in values:
            raise BenchError(f"boardsim's summary has no '{key}' line:\n{text}")
    return values


def perf_counts_instructions():
    perf = shutil.which("perf")
    if not perf:
        return None, "perf not found"
    p = subprocess.run([perf, "stat", "-x,", "-e", "instructions:u", "--", "true"],
                       capture_output=True, text=True)
    first = p.stderr.strip().splitlines()[-1:] or [""]
    if p.returncode != 0 or not re.match(r"\d+,", first[0]):
        return None, "perf stat -e instructions: not supported here"
    return perf, None


def board_benchmarks(args, build, out):
    boardsim = build / "Simulator" / "boardsim"
    fw = ROOT / "build" / "firmware" if args.firmware is None else Path(args.firmware)
    images = [fw / "starter.elf", fw / "firmware.elf"]
    for img in images:
        if not img.is_file():
            raise BenchError(f"{img} not found: build the firmware preset first "
                             "(cmake --preset firmware && cmake --build --preset firmware)")
    if not boardsim.is_file():
        raise BenchError(f"{boardsim} not found: build the host preset first")
    _, help_text, _ = run([boardsim, "--help"], "boardsim --help")
    variants = [("default", [])]
    if re.search(r"--no-skip\b", help_text):
        variants.append(("--no-skip", ["--no-skip"]))
    # A variant's program: ours, or for "baseline ..." variants the baseline tree's boardsim.
    programs = {name: boardsim for name, _ in variants}
    if args.baseline:
        for name, extra in list(variants):
            variants.append((f"baseline {name}", extra))
            programs[f"baseline {name}"] = baseline_boardsim(args)
    perf, perf_missing = perf_counts_instructions()
    valgrind = None if perf else shutil.which("valgrind")

    rows, notes = [], []
    with tempfile.TemporaryDirectory(prefix="bench-board-") as tmp:
        def board_cmd(name, duration, extra, program=boardsim):
            return [program, "--fast", "--no-live", "--time", duration,
                    "--vcd", Path(tmp) / f"{name}.vcd", "--events", Path(tmp) / f"{name}.jsonl",
                    *extra, *images]

        results = {name: [] for name, _ in variants}
        for r in range(args.board_rounds):
            for name, extra in (variants if r % 2 == 0 else variants[::-1]):
                cmd = board_cmd("run", args.board_time, extra, programs[name])
                counts = None
                if perf:
                    counts = Path(tmp) / "perf.txt"
                    cmd = [perf, "stat", "-x,", "-e", "instructions:u", "-o", counts, "--"] + cmd
                wall, stdout, _ = run(cmd, f"board run ({name})")
                summary = parse_summary(stdout)
                host_instr = None
                if counts:
                    m = re.search(r"^(\d+),", counts.read_text(), re.M)
                    host_instr = int(m.group(1)) if m else None
                results[name].append((wall, summary, host_instr))
            print(f"  board round {r + 1}/{args.board_rounds} done", file=sys.stderr)

        per_instr = {}
        if perf:
            notes.append("host instructions: perf stat -e instructions:u over the whole run "
                         "(start-up included)")
        elif valgrind:
            short = ["1s", "2s"]
            notes.append(f"host instructions: {perf_missing}; callgrind instead, the difference of "
                         f"{short[1]} and {short[0]} runs (start-up taken out)")
            for name, extra in variants:
                ir, sim_instr = [], []
                for duration in short:
                    cmd = [valgrind, "--tool=callgrind", "--callgrind-out-file=/dev/null",
                           "--trace-children=yes"] + \
                        board_cmd("cg", duration, extra, programs[name])
                    _, stdout, stderr = run(cmd, f"callgrind board run ({name}, {duration})")
                    # The last count is boardsim's, should a wrapper script have exec'd it.
                    counts = re.findall(r"Collected : (\d+)", stderr)
                    if not counts:
                        raise BenchError("callgrind printed no 'Collected' count")
                    ir.append(int(counts[-1]))
                    sim_instr.append(parse_summary(stdout)["instructions"])
                per_instr[name] = (ir[1] - ir[0]) / (sim_instr[1] - sim_instr[0])
        else:
            notes.append(f"host instructions per simulated instruction omitted: {perf_missing}, "
                         "and valgrind not found")

        for name, _ in variants:
            runs = results[name]
            walls = [w for w, _, _ in runs]
            summary = runs[0][1]
            sim_s = summary.get("simulated time", float("nan"))
            if perf:
                ratios = [h / s["instructions"] for _, s, h in runs if h]
                per = median(ratios) if ratios else float("nan")
            else:
                per = per_instr.get(name, float("nan"))
            rows.append([name, fmt(median(walls), 2), fmt(min(walls), 2),
                         fmt(sim_s / median(walls), 2), f"{int(summary['instructions']):,}",
                         f"{int(summary.get('cycles', 0)):,}",
                         f"{int(summary.get('skipped cycles', 0)):,}", fmt(per, 1)])

    out.append(f"whole board: {args.board_time} of firmware, --fast --no-live, --vcd and --events "
               f"to a temp dir; {args.board_rounds} run(s) per variant")
    out.append(table(["run", "wall s median", "wall s min", "x real time", "sim instructions",
                      "sim cycles", "skipped cycles", "host instr / sim instr"], rows))
    if len(variants) == 1:
        notes.append("boardsim --help lists no --no-skip: one variant only")
    else:  # the fast-forward must not change what the run counts
        a, b = (results[name][0][1] for name, _ in variants[:2])
        same = all(a.get(k) == b.get(k) for k in ("cycles", "instructions"))
        speedup = median([w for w, _, _ in results["--no-skip"]]) / \
            median([w for w, _, _ in results["default"]])
        notes.append(f"default against --no-skip: {speedup:.1f}x the speed; cycles and "
                     f"instructions {'the same' if same else 'DIFFER'}")
    if args.baseline:  # the same firmware run must count the same on both trees
        for name, _ in variants[:len(variants) // 2]:
            a, b = results[name][0][1], results[f"baseline {name}"][0][1]
            same = all(a.get(k) == b.get(k) for k in ("cycles", "instructions"))
            ratio = median([w for w, _, _ in results[f"baseline {name}"]]) / \
                median([w for w, _, _ in results[name]])
            notes.append(f"{name} against baseline {name}: {ratio:.3f}x the speed (wall time "
                         f"ratio of medians); cycles and instructions "
                         f"{'the same' if same else 'DIFFER'}")
    out.extend(notes)


def baseline_boardsim(args):
    program = Path(args.baseline) / "Simulator" / "boardsim"
    if not program.is_file():
        raise BenchError(f"--baseline: {program} not found: build that tree's host preset first")
    return program


def host_cpu():
    try:
        m = re.search(r"^model name\s*: (.*)$", Path("/proc/cpuinfo").read_text(), re.M)
        return m.group(1) if m else "unknown CPU"
    except OSError:
        return "unknown CPU"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=str(ROOT / "build" / "host"),
                    help="host build tree (holds Simulator/boardsim, benchmarks/unicorn_run)")
    ap.add_argument("--firmware", default=None,
                    help="firmware build tree with starter.elf and firmware.elf "
                         "(default: build/firmware)")
    ap.add_argument("--rounds", type=int, default=5, help="interleaved rounds of the loops (5)")
    ap.add_argument("--scale", type=float, default=1.0,
                    help="multiplies the programs' sizes (1.0: 1M/100M busy iterations, 5/500 CRC "
                         "passes, 10/1000 CPU benchmark iterations)")
    ap.add_argument("--callgrind", action="store_true",
                    help="also count, with callgrind, our core's host instructions per simulated "
                         "instruction on each loop (and the baseline's)")
    ap.add_argument("--board-time", default="60s", help="simulated time of a board run (60s)")
    ap.add_argument("--board-rounds", type=int, default=1, help="board runs per variant (1)")
    ap.add_argument("--baseline", default=None,
                    help="another host build tree (an earlier commit's) measured beside ours in "
                         "the same rounds, as one more peer and board variant")
    part = ap.add_mutually_exclusive_group()
    part.add_argument("--loops-only", action="store_true", help="skip the whole-board table")
    part.add_argument("--board-only", action="store_true", help="skip the loop comparison")
    args = ap.parse_args()
    if args.rounds < 1:
        ap.error(f"--rounds {args.rounds}: needs at least 1")
    if args.board_rounds < 1:
        ap.error(f"--board-rounds {args.board_rounds}: needs at least 1")
    if not args.scale > 0:
        ap.error(f"--scale {args.scale}: needs a positive number")
    if not re.fullmatch(r"\d+(\.\d+)?(us|ms|s|m)", args.board_time):
        ap.error(f"--board-time {args.board_time}: expected a number and us, ms, s or m (60s)")

    build = Path(args.build)
    out = []
    out.append(f"host: {host_cpu()}, {os.cpu_count()} cores, load average "
               f"{os.getloadavg()[0]:.1f} at the start")
    out.append("")
    try:
        if not args.board_only:
            loop_benchmarks(args, build, out)
        if not args.loops_only:
            board_benchmarks(args, build, out)
    except BenchError as e:
        print("\n".join(out), flush=True)
        print(f"compare.py: {e}", file=sys.stderr)
        return 1
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
