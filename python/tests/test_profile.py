"""Board.profile() and Board.write_coverage(): the run's figures as a dict, its lines as lcov."""
import pytest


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
