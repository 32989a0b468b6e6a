"""The boardsim module's own edges: bad input, time syntax, wait_uart, names, peek sizes, traces."""
import json
import re
from pathlib import Path

import pytest

import boardsim
from conftest import IMAGES

MS = 1e-3


@pytest.mark.parametrize("write, message", [
    (lambda p: p.write_text("not an ELF file at all"), r"junk\.elf: not an ELF file"),
    (lambda p: p.write_bytes(b"\x7fELF\x01\x01\x01" + bytes(9)), r"junk\.elf: truncated: ELF header"),
    (lambda p: None, r"junk\.elf: cannot open file"),
], ids=["text", "truncated", "missing"])
def test_a_bad_image_raises_valueerror_with_the_loaders_message(tmp_path, write, message):
    junk = tmp_path / "junk.elf"
    write(junk)
    with pytest.raises(ValueError, match=message):
        boardsim.Board(IMAGES / "starter.elf", junk)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"fault": "pll-stuck"}, ValueError, "unknown fault"),
    ({"fault": "pll-running:17"}, ValueError, "2 to 16"),
    ({"seed": -1}, ValueError, "seed -1"),
    ({"seed": 2**64}, ValueError, "2\\*\\*64-1"),
    ({"seed": "7"}, TypeError, "seed must be an int"),
])
def test_bad_board_options_name_what_is_wrong(kwargs, error, message):
    with pytest.raises(error, match=message):
        boardsim.Board(IMAGES / "starter.elf", IMAGES / "firmware.elf", **kwargs)


@pytest.mark.parametrize("fault, clock", [(None, 48_000_000), ("pll-no-lock", 8_000_000),
                                          ("pll-running:8", 32_000_000)])
def test_fault_reaches_the_chip(fault, clock):
    board = boardsim.Board(IMAGES / "starter.elf", IMAGES / "firmware.elf", fault=fault)
    board.run_for("10ms")
    assert board.peek("SystemCoreClock") == clock


def test_seed_fills_sram_the_same_way_every_time():
    def unused_sram(seed):  # between the firmware's data and its stack: as it was at reset
        board = boardsim.Board(IMAGES / "starter.elf", IMAGES / "firmware.elf", seed=seed)
        board.run_for("10ms")
        return board.peek(0x20001000, size=16)

    assert unused_sram(None) == 0
    assert unused_sram(1) == unused_sram(1) != 0
    assert unused_sram(2**64 - 1) not in (0, unused_sram(1))


@pytest.mark.parametrize("duration, error, message", [
    ("5", ValueError, "missing unit"),
    ("5 ms", ValueError, "unknown unit"),
    ("5sec", ValueError, "unknown unit"),
    ("-1s", ValueError, "cannot be negative"),
    ("1.s", ValueError, "no digits after the decimal point"),
    ("ms", ValueError, "expected a number"),
    (-0.5, ValueError, "0 or more"),
    (float("nan"), ValueError, "not a time"),
    (1e9, ValueError, "too long"),
    (True, TypeError, "got bool"),
    ([1], TypeError, "got list"),
])
def test_time_syntax_errors_say_what_is_wrong_and_do_not_run(board, duration, error, message):
    with pytest.raises(error, match=message):
        board.run_for(duration)
    assert board.now == 0.0


def test_text_and_seconds_are_the_same_time(board):
    by_text = boardsim.Board(IMAGES / "starter.elf", IMAGES / "firmware.elf")
    by_text.run_for("1500us")
    board.run_for(0.0015)
    assert board.now == by_text.now
    by_text.run_for("1s")
    board.run_for(1)  # an int is seconds too
    assert board.now == by_text.now
    # A run ends with the instruction that reaches its end: a cycle (21 ns at 48 MHz) at most.
    assert 1.0015 <= board.now < 1.0015 + 0.1e-6


def test_wait_uart_times_out_after_its_timeout_naming_what_came(board):
    with pytest.raises(TimeoutError, match=r"wait_uart: 55 not sent .*; the firmware sent nothing"):
        board.wait_uart(b"\x55", "100ms")
    assert board.now == pytest.approx(0.1, abs=1e-12)
    # Two heartbeats in a row never come: they are 880 ms apart, with nothing between.
    with pytest.raises(TimeoutError, match=r"0a 0a not sent .* the firmware sent 0a$"):
        board.wait_uart(b"\x0a\x0a", "1s")


def test_wait_uart_counts_from_the_call_and_stops_at_the_byte(board):
    first = board.wait_uart(b"\x0a", "1s")
    assert first == pytest.approx(0.788, abs=1 * MS)  # 788 ms after the scan starts
    # The run ends as the byte is decoded (at its stop bit), not at the timeout.
    assert first < board.now < first + 1 * MS
    # The byte already sent does not count again; the next one is 880 ms on.
    with pytest.raises(TimeoutError):
        board.wait_uart(b"\x0a", "800ms")
    assert board.wait_uart(bytearray(b"\x0a"), "100ms") == pytest.approx(first + 0.880, abs=0.1 * MS)
    assert board.uart_out()[-1][0] == pytest.approx(first + 0.880, abs=0.1 * MS)


@pytest.mark.parametrize("call, error, message", [
    (lambda b: b.wait_uart(b"", "1s"), ValueError, "data is empty"),
    (lambda b: b.wait_uart("A", "1s"), TypeError, "got str"),
    (lambda b: b.uart_send(b"AB", marks="f"), ValueError, "1 marks for 2 bytes"),
    (lambda b: b.uart_send(b"AB", marks="fx"), ValueError, r"marks\[1\] is 'x'"),
    (lambda b: b.uart_send([300]), ValueError, "range"),
    (lambda b: b.hold_pin("PC14", "high"), ValueError, "neither \"low\" nor \"open\""),
    (lambda b: b.hold_pin("PA0", "low"), ValueError, "'PA0' has no input switch .*LED_1__3_/PC13"),
    (lambda b: b.hold_pin("PC14", "low", at="2s", until="1s"), ValueError, "not after the start"),
    (lambda b: b.edges("Gate1"), KeyError, "no signal 'Gate1'; the signals are Gate01, .*USART1_RX"),
    (lambda b: b.level("TX"), KeyError, "no signal 'TX'"),
    (lambda b: b.peek("no_such_thing"), KeyError, "no symbol 'no_such_thing'"),
    (lambda b: b.peek(0x30000000), ValueError, "nothing is mapped at 0x30000000"),
    (lambda b: b.peek(0xFFFFFFFE, size=4), ValueError, "past the end of memory"),
    (lambda b: b.peek("LED_Ar", size=0), ValueError, "size 0 is not from 1"),
    (lambda b: b.peek(1.5), TypeError, "got float"),
], ids=lambda v: v if isinstance(v, str) else None)
def test_bad_arguments_name_what_is_wrong(board, call, error, message):
    with pytest.raises(error, match=message):
        call(board)


def test_past_times_are_refused_but_now_as_a_float_is_now(board):
    board.run_for("10ms")
    with pytest.raises(ValueError, match="has passed"):
        board.uart_send(b"A", at="5ms")
    with pytest.raises(ValueError, match="has passed"):
        board.hold_pin("PC14", "low", at=0.005)
    board.uart_send(b"A", at=board.now)
    board.run_for("1ms")
    assert [e["t_ns"] for e in board.events() if e["type"] == "uart_in"] == [10_000_000]


def test_uart_send_marks_shape_each_frame(board):
    board.uart_send(b"\x41\x42\x43\x44", at="50ms", marks="-fnb")
    board.run_for("60ms")
    got = [(e["byte"], e.get("mark")) for e in board.events() if e["type"] == "uart_in"]
    assert got == [(0x41, None), (0x42, "framing"), (0x43, "noise"), (0x00, "break")]


def test_hold_pin_grounds_the_input_from_at_until(board):
    board.hold_pin("PC14", "low", at="100ms", until="200ms")
    board.hold_pin("LED_1__3_", "open", at="150ms", until="250ms")  # then to ground for good
    in_stat = []  # the firmware's view of the inputs: bit 0 PC13 low, bit 1 PC14 low
    for _ in range(3):
        board.run_for("100ms")
        in_stat.append(board.peek("IN_Stat"))
    assert in_stat == [0b00, 0b10, 0b01]

def test_edges_start_with_the_level_at_reset_and_follow_every_change(board):
    board.run_for("200ms")
    gate = board.edges("Gate02")
    assert gate[0] == (0.0, "z")  # an input at reset
    assert [v for _, v in gate[1:]] == ["0", "1", "0"]  # an output from set-up, on at 68 ms, off
    assert gate[2][0] == pytest.approx(68 * MS, abs=1 * MS)  # 68 ms after the scan starts
    assert board.level("Gate02") == "0" and board.level("Gate03") == "1"
    assert board.level("USART1_RX") == "1"  # the peer idles the line high


def test_peek_reads_a_symbol_in_its_own_size_and_any_bytes_by_address(board):
    board.run_for("100ms")
    # LED_Ar is a uint8_t at 1; the byte after it is another variable, left out unless asked for.
    assert board.peek("LED_Ar") == 1
    assert board.peek("LED_Ar", size=2) & 0xFF == 1
    assert 2 <= board.peek("OUT_Reg") <= 33  # a uint32_t: the whole word
    # The firmware's vector table starts with the top of SRAM, 0x20002000 (bytes 00 20 00 20).
    assert board.peek(0x08004000) == 0x20002000
    assert board.peek(0x08004001, size=2) == 0x0020
    # A function by its name is its code, at its address without the Thumb bit; the firmware's
    # Reset_Handler (its vector, the second word) before the starter's.
    reset = board.peek(0x08004004)
    assert reset & 1 == 1
    assert board.peek("Reset_Handler", size=4) == board.peek(reset & ~1)


def test_events_are_the_event_log_objects(board):
    board.run_for("100ms")
    gates = [e for e in board.events() if e["type"] == "gate"]
    assert gates[0] == {"t_ns": gates[0]["t_ns"], "type": "gate", "name": "Gate01", "value": 1}
    assert all(set(e) >= {"t_ns", "type"} for e in board.events())
    times = [e["t_ns"] for e in board.events()]
    assert times == sorted(times)


def test_write_vcd_starts_now_and_is_whole_after_each_run(board, tmp_path):
    board.run_for("100ms")
    path = tmp_path / "run.vcd"
    board.write_vcd(path)
    board.run_for("100ms")
    text = path.read_text()
    stamps = re.findall(r"^#(\d+)$", text, re.M)
    assert stamps[0] == "100000000" and stamps[-1] == "200000000"
    assert "$var wire 1 ! Gate01 $end" in text
    changes = text.split("$end\n")[-1]  # after $dumpvars
    assert re.search(r"^1.+$", changes, re.M)  # something rose in between
    with pytest.raises(OSError, match="/nonexistent-dir/x.vcd"):
        board.write_vcd("/nonexistent-dir/x.vcd")


def test_stopped_is_none_while_the_firmware_runs(board):
    board.run_for("50ms")
    assert board.stopped is None
    assert repr(board) == "<boardsim.Board at 0.050000 s>"


BOARDS = Path(__file__).parents[2] / "boards"


def test_board_file_gives_its_names_to_the_signals_and_switches(tmp_path):
    # The output board under other names: the firmware drives the same pins.
    spec = json.loads((BOARDS / "output-board.json").read_text())
    spec["name"] = "renamed"
    spec["gates"][0]["name"] = "Relay01"
    spec["switches"][1]["label"] = "Key"
    path = tmp_path / "renamed.json"
    path.write_text(json.dumps(spec))
    board = boardsim.Board(IMAGES / "starter.elf", IMAGES / "firmware.elf", board=path)
    board.hold_pin("Key", "low", at="50ms")
    board.run_for("300ms")
    assert "1" in [v for _, v in board.edges("Relay01")], "gate 1 steps under its name"
    with pytest.raises(KeyError, match="no signal 'Gate01'"):
        board.edges("Gate01")
    assert any(e["type"] == "switch" and e["name"] == "Key" for e in board.events())
    with pytest.raises(ValueError, match="'LED_2__4_' has no input switch .*Key/PC14"):
        board.hold_pin("LED_2__4_", "low")


def test_a_broken_board_file_raises_valueerror_naming_file_and_field(tmp_path):
    spec = json.loads((BOARDS / "output-board.json").read_text())
    spec["gates"][3]["pin"] = "PZ9"
    path = tmp_path / "broken.json"
    path.write_text(json.dumps(spec))
    with pytest.raises(ValueError, match=r"broken\.json: gates\[3\]\.pin: \"PZ9\""):
        boardsim.Board(IMAGES / "starter.elf", IMAGES / "firmware.elf", board=path)


def patched_firmware(tmp_path):
    """The firmware with one byte of its first loaded segment changed: another image."""
    import struct
    elf = bytearray((IMAGES / "firmware.elf").read_bytes())
    phoff, = struct.unpack_from("<I", elf, 28)
    offset, filesz = struct.unpack_from("<I12xI", elf, phoff + 4)
    elf[offset + filesz - 1] ^= 0xFF
    path = tmp_path / "other.elf"
    path.write_bytes(bytes(elf))
    return path


def test_a_restored_snapshot_runs_on_as_the_board_it_was_taken_from():
    import pickle
    board = boardsim.Board(IMAGES / "starter.elf", IMAGES / "firmware.elf")
    board.uart_send(b"\x55\x56", at="1.2s")  # queued at the snapshot: the state carries it
    board.run_for("1s")
    state = pickle.loads(pickle.dumps(board.snapshot()))
    restored = boardsim.Board.restore(state, IMAGES / "starter.elf", IMAGES / "firmware.elf")
    assert restored.now == board.now
    # Its record starts at the state: no bytes, events or edges from before.
    assert restored.uart_out() == [] and restored.events() == []
    assert restored.edges("Gate01") == [(board.now, board.level("Gate01"))]
    for b in (board, restored):
        b.run_for("1s")
    assert restored.uart_out() == board.uart_out()[1:] != []
    assert restored.events() == [e for e in board.events() if e["t_ns"] >= 1e9]
    assert restored.peek("RxD_Byte") == board.peek("RxD_Byte") == 0x56
    assert restored.snapshot() == board.snapshot()


def test_restore_refuses_bytes_that_are_no_state_or_belong_to_other_images(tmp_path):
    board = boardsim.Board(IMAGES / "starter.elf", IMAGES / "firmware.elf")
    board.run_for("10ms")
    state = board.snapshot()
    spec = json.loads((BOARDS / "output-board.json").read_text())
    spec["gates"][0]["name"] = "Relay01"
    renamed = tmp_path / "renamed.json"
    renamed.write_text(json.dumps(spec))
    cases = [
        (b"", {}, r"restore: not a boardsim state"),
        (b"hello" * 100, {}, r"restore: not a boardsim state"),
        (state[:len(state) // 2], {}, r"restore: .*truncated"),
        (state, {"firmware": patched_firmware(tmp_path)}, r"restore: .*image"),
        (state, {"board": renamed}, r"restore: .*board"),
    ]
    for data, kwargs, message in cases:
        args = {"starter": IMAGES / "starter.elf", "firmware": IMAGES / "firmware.elf", **kwargs}
        with pytest.raises(ValueError, match=message):
            boardsim.Board.restore(data, **args)
    with pytest.raises(TypeError, match="state must be bytes"):
        boardsim.Board.restore("text", IMAGES / "starter.elf", IMAGES / "firmware.elf")


def test_a_fork_keeps_the_record_so_far_and_then_goes_its_own_way(board):
    board.run_for("1s")
    fork = board.fork()
    assert fork.now == board.now
    assert fork.uart_out() == board.uart_out() != []
    assert fork.events() == board.events()
    assert fork.edges("Gate03") == board.edges("Gate03")
    fork.hold_pin("LED_1__3_", "low")
    fork.run_for("100ms")
    assert board.now < fork.now  # the parent did not run with it
    board.run_for("100ms")
    switched = [b for b in (board, fork) if any(e["type"] == "switch" for e in b.events())]
    assert switched == [fork]
    assert len(board.events()) < len(fork.events())
