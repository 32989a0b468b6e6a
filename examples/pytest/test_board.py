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


def test_one_board_forked_into_two_answers_each_its_own_input(board):
    # Both share the first 300 ms; then one hears a byte and the other a closed switch.
    board.run_for("300ms")
    heard = board.fork()
    switched = board.fork()
    heard.uart_send(b"\x55")
    switched.hold_pin("LED_1__3_", "low")
    for b in (heard, switched):
        b.run_for("400ms")
        assert rises(b, "LED_RTxD")[:5] == rises(board, "LED_RTxD")[:5]  # the shared start
    assert heard.peek("RxD_Byte") == 0x55 and switched.peek("RxD_Byte") != 0x55
    # The byte darkens LED_RTxD for 144 ms on the board that heard it alone.
    dark = [t for t, v in heard.edges("LED_RTxD") if v == "1" and 0.3 < t < 0.45]
    lit = [t for t, v in switched.edges("LED_RTxD") if v == "1" and 0.3 < t < 0.45]
    assert len(dark) < len(lit)
    assert [e["type"] for e in switched.events() if e["t_ns"] >= 3e8][0] == "switch"
