"""Board.profile() and Board.write_coverage(): the run's figures as a dict, its lines as lcov;
boards made without the profile (profile=False) or without the translator (jit=False)."""
import pytest

import boardsim
from conftest import IMAGES


def test_profile_counts_the_scan_timer_and_every_cycle(board):
    board.run_for("1s")
    p = board.profile()
    assert p["total_cycles"] == 47990075  # the run's cycles since reset, every one
    assert 0 < p["cpu_load"] < 0.01
    tim6 = p["exceptions"]["TIM6_IRQHandler"]
    assert tim6["number"] == 33 and tim6["count"] == 250
    assert tim6["latency_cycles"]["min"] == 16
    assert tim6["latency_cycles"]["min"] <= tim6["latency_cycles"]["mean"] <= tim6["latency_cycles"]["max"]
    assert tim6["duration_cycles"]["min"] <= tim6["duration_cycles"]["max"]
    assert p["stack"]["msp_reserved_bytes"] == 1024
    assert 0 < p["stack"]["msp_used_bytes"] < 1024
    assert p["stack"]["psp_lowest"] is None
    main = next(f for f in p["functions"] if f["name"] == "main")
    assert main["calls"] == 1 and main["inclusive_cycles"] > main["self_cycles"] > 0


def test_write_coverage_writes_an_lcov_tracefile(board, tmp_path):
    board.run_for("100ms")
    path = tmp_path / "board.info"
    board.write_coverage(path)
    text = path.read_text()
    assert "SF:" in text and text.rstrip().endswith("end_of_record")
    assert "FNDA:1,main" in text
    with pytest.raises(OSError, match="write_coverage: cannot write"):
        board.write_coverage(tmp_path / "missing" / "board.info")


def make(**kwargs):
    return boardsim.Board(IMAGES / "starter.elf", IMAGES / "firmware.elf", **kwargs)


def run_record(board):
    board.uart_send(b"\x11\x22", at="300ms")
    board.run_for("1.2s")
    return board.cycles, board.instructions, board.events(), board.uart_out(), board.snapshot()


@pytest.mark.parametrize("kwargs", [dict(profile=False), dict(jit=False),
                                    dict(profile=False, jit=False)], ids=str)
def test_unprofiled_and_interpreted_boards_run_as_the_profiled_one(kwargs):
    assert run_record(make(**kwargs)) == run_record(make())


@pytest.mark.parametrize("build", [lambda: make(profile=False),
                                   lambda: make(profile=False).fork(),
                                   lambda: boardsim.Board.restore(make().snapshot(), IMAGES / "starter.elf",
                                                                  IMAGES / "firmware.elf", profile=False)],
                         ids=["board", "fork", "restore"])
def test_a_board_made_with_profile_false_has_no_profile(build, tmp_path):
    board = build()
    board.run_for("10ms")
    with pytest.raises(ValueError, match=r"^profile: this board was made with profile=False"):
        board.profile()
    with pytest.raises(ValueError, match=r"^write_coverage: this board was made with profile=False"):
        board.write_coverage(tmp_path / "board.info")
    assert not (tmp_path / "board.info").exists()
