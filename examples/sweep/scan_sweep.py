"""A received byte at every arrival phase across a 4 ms scan tick: the board to start from, a case."""
import os
import sys
from dataclasses import dataclass, field
from pathlib import Path

try:
    import boardsim
except ImportError:  # not on PYTHONPATH: the host build's, next to these examples
    HOST_MODULE = Path(__file__).parents[2] / "build" / "host" / "python"
    sys.path.append(str(HOST_MODULE))
    try:
        import boardsim
    except ImportError as e:
        raise ImportError(f"no boardsim module on PYTHONPATH nor in {HOST_MODULE} "
                          f"(./dev test builds it): {e}") from e

# The firmware build's images (./dev test makes them); FIRMWARE_BUILD_DIR points elsewhere.
IMAGES = Path(os.environ.get("FIRMWARE_BUILD_DIR") or Path(__file__).parents[2] / "build" / "firmware")
STARTER = IMAGES / "starter.elf"
FIRMWARE = IMAGES / "firmware.elf"

MS = 1e-3
US = 1e-6
TICK = 4 * MS  # one scan tick: each LED gets one such slot per 16 ms scan cycle
CYCLE = 4 * TICK
# Past start-up and the first gate steps, well before the first heartbeat (788 ms).
BOOT = 300 * MS
# The snapshot sits this long before the decay tick (scan phase 1), so the bytes of the first
# half of the sweep are in before the decay and those of the second half after it.
BEFORE_DECAY = 2500 * US
# A dark spell lasts at most ten cycles and starts at most one cycle after the byte.
RUN_AFTER = 200 * MS
DEFAULT_STEP_US = 10
# No profile (the sweep never asks for one), and interpreted: each case is a fresh board running
# 200 ms of a mostly idle firmware, too little for translated blocks to pay back their
# translation (forks of the booted board keep them).
BOARD_OPTIONS = dict(profile=False, jit=False)


@dataclass(frozen=True)
class Start:
    """The board just before the swept tick: its state and where its scan stands."""

    state: bytes = field(repr=False)
    time: float  # when the state was taken; phase 0 of the sweep
    decay_tick: float  # the next scan phase 1, which decays the LED state bytes
    next_slot: float  # the next LED_RTxD slot, after the whole sweep: a dark spell starts there


@dataclass(frozen=True)
class Case:
    """What one byte at one phase did."""

    phase: float  # seconds after the snapshot
    byte: int
    received: float  # when the byte was complete in the receiver
    dark: float | None  # how long LED_RTxD stayed dark from `Start.next_slot`; None: it never came back
    rxd_byte: int  # RxD_Byte afterwards


def step_us(env=os.environ) -> int:
    """SWEEP_STEP_US, whole microseconds from 1 to one tick; ValueError names a bad one."""
    text = env.get("SWEEP_STEP_US", "").strip()
    if not text:
        return DEFAULT_STEP_US
    limit = round(TICK / US)
    if not text.isdigit() or not 1 <= int(text) <= limit:
        raise ValueError(f"SWEEP_STEP_US={text!r}: expected whole microseconds from 1 to {limit}")
    return int(text)


def phases_us(step: int) -> list[int]:
    """The arrival phases of one sweep across one tick, in microseconds after the snapshot."""
    return list(range(0, round(TICK / US), step))


def byte_for(phase_us: int, step: int) -> int:
    """The byte a case sends: 1 to 255 in turn over the sweep, so every value passes through."""
    return 1 + (phase_us // step) % 255


def boot() -> tuple[boardsim.Board, Start]:
    """A board from reset to `BEFORE_DECAY` ahead of a decay tick, and its snapshot there."""
    board = boardsim.Board(STARTER, FIRMWARE, **BOARD_OPTIONS)
    board.run_for(BOOT)
    # Phase 2 lights LED_RTxD; phase 1, the decay, comes three ticks after it.
    lit = [t for t, value in board.edges("LED_RTxD") if value == "1"]
    if not lit or board.stopped:
        raise RuntimeError(f"the booted board shows no LED_RTxD slot by {BOOT} s ({board!r})")
    decay = lit[-1] + 3 * TICK
    if decay - BEFORE_DECAY < board.now:
        decay += CYCLE
    board.run_for(decay - BEFORE_DECAY - board.now)
    start = Start(state=board.snapshot(), time=board.now, decay_tick=decay, next_slot=decay + TICK)
    return board, start


def send_at(board: boardsim.Board, start: Start, phase: float, byte: int) -> Case:
    """Sends `byte` `phase` seconds after the snapshot, runs past the dark spell it causes."""
    at = start.time + phase
    board.uart_send(bytes([byte]), at=at)
    board.run_for(at + RUN_AFTER - board.now)
    back = [t for t, value in board.edges("LED_RTxD") if value == "1" and t > at]
    received = [e["t_ns"] * 1e-9 for e in board.events() if e["type"] == "usart_rx"]
    received = [t for t in received if t >= at]
    return Case(
        phase=phase,
        byte=byte,
        received=received[0] if received else float("nan"),
        dark=back[0] - start.next_slot if back else None,
        rxd_byte=board.peek("RxD_Byte"),
    )


def sweep_case(board: boardsim.Board, start: Start, phase_us: int, step: int) -> Case:
    """One case of the sweep at `step`: its phase's byte at its phase."""
    return send_at(board, start, phase_us * US, byte_for(phase_us, step))


def decay_edge(parent: boardsim.Board, start: Start, resolution: float = 1e-9) -> float:
    """The phase from which on a byte gives the longer dark spell: where it meets the decay."""
    lo, hi = 0.0, TICK  # 144 ms at the start of the sweep, 160 ms at its end
    while hi - lo > resolution:
        mid = (lo + hi) / 2
        case = send_at(parent.fork(), start, mid, 0x5A)
        if case.dark is not None and case.dark > 152 * MS:
            hi = mid
        else:
            lo = mid
    return hi


def restore(start: Start) -> boardsim.Board:
    """A board in the start's state, in this process: what a worker elsewhere builds."""
    return boardsim.Board.restore(start.state, STARTER, FIRMWARE, **BOARD_OPTIONS)
