"""Example board tests: the walking output's rhythm, the heartbeat, the serial-activity LED."""
import pytest

MS = 1e-3
GATES = [f"Gate{n:02}" for n in range(1, 33)]


def rises(board, signal):
    return [t for t, value in board.edges(signal) if value == "1"]


def test_gates_step_alternately_after_80_and_96_ms(board):
    board.run_for("2s")
    on = [rises(board, gate)[0] for gate in GATES if rises(board, gate)]
    assert len(on) > 20
    # Odd gates stay on for 80 ms, even gates for 96 ms; Gate01 comes up with the start-up.
    for n, (start, end) in enumerate(zip(on[1:], on[2:]), start=2):
        expected = 80 * MS if n % 2 else 96 * MS
        assert end - start == pytest.approx(expected, abs=0.1 * MS), f"Gate{n:02}"
    assert sum(board.level(gate) == "1" for gate in GATES) == 1


def test_heartbeat_is_0x0a_every_880_ms(board):
    first = board.wait_uart(b"\x0a", "1s")
    second = board.wait_uart(b"\x0a", "1s")
    assert second - first == pytest.approx(880 * MS, abs=0.1 * MS)
    assert [byte for _, byte in board.uart_out()] == [0x0A, 0x0A]


# Where in the 16 ms scan cycle the byte lands decides between 9 and 10 dark cycles.
@pytest.mark.parametrize("arrival, dark_ms", [("300ms", 144), ("304ms", 144), ("308ms", 160)])
def test_a_received_byte_darkens_led_rtxd_for_144_to_160_ms(board, arrival, dark_ms):
    board.uart_send(b"\x55", at=arrival)
    board.run_for("600ms")
    # The scan lights LED_RTxD for one 4 ms slot per cycle: a dark spell is a gap in those slots.
    slots = [t for t in rises(board, "LED_RTxD") if t > 100 * MS]
    gaps = [later - earlier for earlier, later in zip(slots, slots[1:]) if later - earlier > 20 * MS]
    assert len(gaps) == 1
    dark = gaps[0] - 16 * MS
    assert dark == pytest.approx(dark_ms * MS, abs=1e-6)
