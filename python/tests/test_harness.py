"""The test writer's calls: threads, history, waits, counts, core registers, breakpoints, registers
by name, one image with semihosting, and the errors a Python user expects."""
import ast
import os
import threading
from pathlib import Path

import pytest

import boardsim
from conftest import IMAGES

MS = 1e-3
PROGRAMS = Path(os.environ.get("SIM_TEST_IMAGES") or Path(__file__).parents[2] / "build" / "host" / "tests" / "sim" / "images")


def new_board(**kwargs):
    return boardsim.Board(IMAGES / "starter.elf", IMAGES / "firmware.elf", **kwargs)


# --- threads -------------------------------------------------------------------------------------

def test_calls_from_threads_on_one_board_run_one_after_another():
    shared = new_board()
    errors = []

    def worker():
        try:
            for _ in range(5):
                shared.run_for("50ms")
                shared.events()  # read while another thread may be running the board
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert shared.stopped is None
    alone = new_board()
    alone.run_for("1s")
    # Twenty runs of 50 ms one after another are one run of 1 s.
    assert shared.edges("Gate05") == alone.edges("Gate05")
    assert shared.uart_out() == alone.uart_out()


def test_a_second_thread_waits_while_other_boards_run():
    first, other = new_board(), new_board()
    inside, release = threading.Event(), threading.Event()
    finished = {}

    def hold():  # keeps `first` busy until released: its predicate waits for the event
        finished["hold"] = first.run_until(lambda: inside.set() or release.is_set(), "10s")

    def second():
        first.run_for("1ms")
        finished["second"] = first.now

    holder = threading.Thread(target=hold)
    holder.start()
    assert inside.wait(10)
    waiter = threading.Thread(target=second)
    waiter.start()
    other.run_for("20ms")  # another board runs while `first` is held: no lock between boards
    assert other.now >= 20 * MS
    release.set()
    holder.join()
    waiter.join()
    # The second call ran after the held one, never inside it (times are float seconds: a
    # nanosecond's slack for their rounding).
    assert finished["second"] - finished["hold"] >= 1 * MS - 1e-9


# --- history -------------------------------------------------------------------------------------

def test_history_none_keeps_nothing_over_two_hours():
    board = new_board(history="none")
    counts = []
    for _ in range(8):
        board.run_for("15m")
        counts.append(board.retained)
    assert board.stopped is None and board.now >= 7200
    assert max(counts) <= 4  # at most what came within the last slice, never more with time
    with pytest.raises(boardsim.HistoryError, match='history="none"'):
        board.events()
    # The waits work without history.
    assert board.wait_uart(b"\x0a", "1s") > 7200


def test_history_window_keeps_the_last_seconds_and_names_what_was_dropped():
    board = new_board(history="2s")
    counts = []
    for _ in range(5):
        board.run_for("3s")
        counts.append(board.retained)
    assert max(counts) - min(counts) < 0.1 * max(counts)  # flat, not growing with time
    all_kept = new_board()
    all_kept.run_for("15s")
    since = board.now - 1.5
    assert board.events(since=since) == all_kept.events(since=since)
    assert board.edges("Gate03", since=since) == all_kept.edges("Gate03", since=since)
    with pytest.raises(boardsim.HistoryError, match="keeps the last 2s: only from 13.0"):
        board.edges("Gate03")
    with pytest.raises(boardsim.HistoryError, match="since="):
        board.uart_out(since=1.0)
    assert all_kept.retained > 3 * max(counts)


@pytest.mark.parametrize("history, error, message", [
    ("some", ValueError, 'neither "all", "none" nor a duration'),
    (0, ValueError, 'use "none"'),
    ([], TypeError, "got list"),
])
def test_bad_history_settings_are_refused(history, error, message):
    with pytest.raises(error, match=message):
        new_board(history=history)


# --- waits and what is new -----------------------------------------------------------------------

def test_wait_edge_returns_the_change_and_times_out_naming_the_signal(board):
    up = board.wait_edge("Gate02", "1", timeout="1s")
    assert up == pytest.approx(68 * MS, abs=1 * MS)
    down = board.wait_edge("Gate02", timeout="1s")  # any change
    assert down - up == pytest.approx(96 * MS, abs=0.1 * MS)
    assert board.level("Gate02") == "0"
    with pytest.raises(TimeoutError, match=r"Gate02 did not go to 1 between .* \(it is 0\)"):
        board.wait_edge("Gate02", 1, timeout="100ms")
    with pytest.raises(ValueError, match="level 'high'"):
        board.wait_edge("Gate02", "high", timeout="1s")


def test_wait_event_matches_type_and_fields(board):
    t = board.wait_event("gate", "1s", name="Gate04", value=1)
    on = [e for e in board.events(types="gate") if e["name"] == "Gate04" and e["value"] == 1]
    assert on and t == pytest.approx(on[0]["t_ns"] * 1e-9)
    assert board.wait_event("uart_out", "1s", byte=0x0A) == pytest.approx(0.789, abs=1 * MS)
    with pytest.raises(TimeoutError, match="no uart_out event with {'byte': 85}"):
        board.wait_event("uart_out", "1s", byte=0x55)
    with pytest.raises(ValueError, match="no event type 'gates'; the types are gate, led"):
        board.wait_event("gates", "1s")
    with pytest.raises(ValueError, match="events: no event type 'uart'"):
        board.events(types=["gate", "uart"])


def test_run_until_steps_until_the_predicate_holds(board):
    t = board.run_until(lambda: board.peek("OUT_Reg") >= 5, "1s", step="1ms")
    assert board.peek("OUT_Reg") >= 5 and t == board.now
    assert board.run_until(lambda: True, "1s") == board.now  # looked at before running
    with pytest.raises(TimeoutError, match="stayed false"):
        board.run_until(lambda: False, "10ms")


def test_since_reads_only_what_is_new(board):
    board.run_for("1s")
    mark = board.now
    board.run_for("1s")
    assert [b for _, b in board.uart_out(since=mark)] == [0x0A]
    assert all(e["t_ns"] >= mark * 1e9 for e in board.events(since=mark))
    assert {e["type"] for e in board.events(since=mark, types=["uart_out", "led"])} == {"uart_out", "led"}
    new = board.edges("Gate01", since=mark)
    assert new == [e for e in board.edges("Gate01") if e[0] >= mark]


# --- counts, core, breakpoints --------------------------------------------------------------------

def test_cycles_and_instructions_count_the_core_at_its_clock(board):
    board.run_for("100ms")
    c, i = board.cycles, board.instructions
    board.run_for("100ms")
    assert board.core_clock_hz == 48_000_000
    assert board.cycles - c == pytest.approx(4_800_000, abs=200)
    assert 0 < board.instructions - i < board.cycles - c


def test_reset_starts_the_images_over_and_time_goes_on(board):
    board.run_for("500ms")
    board.reset()
    regs = board.registers()
    assert regs["pc"] == board.peek(0x08000004) & ~1  # the starter's reset vector
    assert regs["sp"] == regs["msp"] == board.peek(0x08000000)
    assert set(regs) == {f"r{n}" for n in range(13)} | {"sp", "lr", "pc", "xpsr", "msp", "psp",
                                                         "primask", "control"}
    assert board.now >= 0.5
    t = board.wait_edge("Gate02", "1", timeout="1s")
    assert t - 0.5 == pytest.approx(68 * MS, abs=1 * MS)


def test_break_at_stops_each_run_there_and_run_for_continues_past_it(board):
    address = board.break_at("TIM6_IRQHandler")
    board.run_for("1s")
    assert board.stopped == "breakpoint" and board.registers()["pc"] == address
    first = board.now
    board.run_for("1s")  # on past it, to the next interrupt
    assert board.stopped == "breakpoint" and board.now > first
    board.clear_breaks()
    board.run_for("100ms")
    assert board.stopped is None
    with pytest.raises(KeyError, match="no symbol 'nope'"):
        board.break_at("nope")


def test_registers_by_name_peek_and_poke_through_the_register_tables(board):
    board.run_for("10ms")
    assert board.peek("TIM6.ARR") == board.peek(0x4000102C)
    assert board.peek("tim6.psc") == board.peek("TIM6.PSC")  # any case
    board.poke("GPIOC.BSRR", 1 << 15)
    assert board.peek("GPIOC.ODR") & (1 << 15)
    board.poke("GPIOC.BRR", 1 << 15)
    assert not board.peek("GPIOC.ODR") & (1 << 15)
    board.poke("LED_Ar", 3)
    assert board.peek("LED_Ar") == 3


@pytest.mark.parametrize("call, error, message", [
    (lambda b: b.peek("TIM6.NOPE"), KeyError, 'TIM6 has no register "NOPE"; its registers are CR1, DIER, SR'),
    (lambda b: b.peek("TIM9.SR"), KeyError, 'no register block "TIM9".*TIM6'),
    (lambda b: b.poke("LED_Ar", 256), ValueError, "does not fit in 1 bytes"),
    (lambda b: b.poke("LED_Ar", "1"), TypeError, "value must be an int"),
    (lambda b: b.poke(0x30000000, 1), ValueError, "nothing takes a write at 0x30000000"),
], ids=["register", "block", "too-big", "not-int", "unmapped"])
def test_bad_register_names_and_values_name_what_is_wrong(board, call, error, message):
    with pytest.raises(error, match=message):
        call(board)


# --- one image, semihosting, files ---------------------------------------------------------------

def test_one_image_with_semihosting_gives_the_programs_text():
    board = boardsim.Board(PROGRAMS / "semihost.elf", semihosting=True)
    board.run_for("1s")
    assert board.semihost_output().startswith("hello from the core\n!abcd")
    assert board.stopped == "exit"
    plain = boardsim.Board(PROGRAMS / "semihost.elf")
    with pytest.raises(RuntimeError, match="semihosting=True"):
        plain.semihost_output()


@pytest.mark.parametrize("which", ["starter", "firmware", "board"])
def test_a_missing_file_is_filenotfounderror_with_its_path(tmp_path, which):
    missing = tmp_path / "gone.elf"
    paths = {"starter": IMAGES / "starter.elf", "firmware": IMAGES / "firmware.elf"}
    kwargs = {}
    if which == "board":
        kwargs["board"] = missing
    else:
        paths[which] = missing
    with pytest.raises(FileNotFoundError, match="gone.elf: cannot open file") as e:
        boardsim.Board(paths["starter"], paths["firmware"], **kwargs)
    assert e.value.filename == str(missing)


def test_write_vcd_refuses_an_image_and_the_open_trace(board, tmp_path):
    firmware = IMAGES / "firmware.elf"
    before = firmware.read_bytes()
    with pytest.raises(ValueError, match="firmware.elf is the board's input"):
        board.write_vcd(firmware)
    assert firmware.read_bytes() == before
    trace = tmp_path / "a.vcd"
    board.write_vcd(trace)
    board.run_for("10ms")
    with pytest.raises(ValueError, match="the trace being written"):
        board.write_vcd(trace)
    assert "#10000000" in trace.read_text()


@pytest.mark.parametrize("data, marks, message", [
    (b"AB", "fé", r"marks\[1\] is 'é'; use -"),
    (b"ABC", "éé", "2 marks for 3 bytes"),  # characters, not UTF-8 bytes
], ids=["non-ascii", "counted-in-characters"])
def test_uart_send_marks_are_characters(board, data, marks, message):
    with pytest.raises(ValueError, match=message):
        board.uart_send(data, marks=marks)


# --- editor help ---------------------------------------------------------------------------------

def test_stubs_and_docstrings_cover_every_call():
    stub = Path(boardsim.__file__).parent / "boardsim.pyi"
    assert (stub.parent / "py.typed").exists()
    tree = ast.parse(stub.read_text())
    board_class = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "Board")
    stubbed = {n.name for n in board_class.body if isinstance(n, ast.FunctionDef)}
    public = {name for name in dir(boardsim.Board) if not name.startswith("_")}
    assert public <= stubbed
    for name in public:
        doc = getattr(boardsim.Board, name).__doc__
        assert doc and "arg0" not in doc and "handle" not in doc, name
        if callable(getattr(boardsim.Board, name)):  # a method opens with its own signature
            assert doc.split("(")[0] in (name, f"Board.{name}"), name
    assert boardsim.Board.peek.__doc__.startswith("peek(symbol_or_address: str | int, size")
