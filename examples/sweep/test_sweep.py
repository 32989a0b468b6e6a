"""A byte at every arrival phase across the scan tick that decays the LED state bytes."""
import pytest

import scan_sweep
from scan_sweep import MS, US

STEP = scan_sweep.step_us()  # conftest has reported a bad SWEEP_STEP_US already
# Within this of the decay tick the decay's own instructions decide which side a byte is on.
NEAR_DECAY = 50 * US


def plateau(case, start):
    """The dark time a byte must give: ten cycles after the decay, nine before; None near it."""
    if case.received > start.decay_tick + NEAR_DECAY:
        return 160 * MS
    if case.received < start.decay_tick - NEAR_DECAY:
        return 144 * MS
    return None


@pytest.mark.parametrize("phase_us", scan_sweep.phases_us(STEP), ids=lambda p: f"{p}us")
def test_a_byte_darkens_led_rtxd_for_144_or_160_ms_and_lands_in_rxd_byte(board, start, phase_us):
    case = scan_sweep.sweep_case(board, start, phase_us, STEP)
    assert case.received == pytest.approx(start.time + case.phase, abs=1 * MS), "byte not received"
    assert case.rxd_byte == case.byte
    assert case.dark is not None, "LED_RTxD never lit again"
    assert case.dark == pytest.approx(144 * MS, abs=US) or case.dark == pytest.approx(160 * MS, abs=US)
    if (expected := plateau(case, start)) is not None:
        assert case.dark == pytest.approx(expected, abs=US)


# The sweep's whole microseconds step over the few instructions of the decay; around the phase
# whose byte meets it, bytes 10 ns apart land before, within and after its read and write.
@pytest.mark.parametrize("offset_ns", range(-500, 500, 10), ids=lambda o: f"{o:+}ns")
def test_a_byte_meeting_the_decay_of_led_rtxd_is_not_lost(board, start, decay_edge, offset_ns):
    case = scan_sweep.send_at(board, start, decay_edge + offset_ns * 1e-9, 0xC3)
    assert case.rxd_byte == 0xC3
    assert case.dark is not None, "LED_RTxD never lit again"
    expected = 160 * MS if offset_ns >= 0 else 144 * MS
    assert case.dark == pytest.approx(expected, abs=US), f"dark {case.dark / MS:.3f} ms"


def test_a_phase_gives_the_same_board_from_a_fork_a_restore_and_after_other_cases(booted):
    parent, start = booted
    phases = [0, 1930, 3990]

    def led_and_bytes(board, phase_us):
        case = scan_sweep.sweep_case(board, start, phase_us, STEP)
        after = [edge for edge in board.edges("LED_RTxD") if edge[0] > start.time]
        return case, after, board.now

    first = [led_and_bytes(parent.fork(), p) for p in phases]
    # In reverse order, restored from the bytes as another process would, then forked again.
    restored = [led_and_bytes(scan_sweep.restore(start), p) for p in reversed(phases)][::-1]
    again = [led_and_bytes(parent.fork(), p) for p in phases]
    assert restored == first
    assert again == first
    assert parent.now == start.time, "a fork ran the board it was taken from"
