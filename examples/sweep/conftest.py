"""pytest set-up for the arrival-phase sweep: one booted board's snapshot, a fork of it per case."""
import pytest

import scan_sweep


def pytest_configure(config):
    try:
        scan_sweep.step_us()
    except ValueError as e:
        raise pytest.UsageError(str(e)) from None


@pytest.fixture(scope="session")
def booted():
    """The board booted once (per process: each xdist worker boots its own, to the same state)."""
    return scan_sweep.boot()


@pytest.fixture
def start(booted):
    return booted[1]


@pytest.fixture
def board(booted):
    """A fork of the booted board: its state and its record so far, nothing shared after."""
    return booted[0].fork()


@pytest.fixture(scope="session")
def decay_edge(booted):
    """The phase, to the nanosecond, at which a byte starts to meet the decay tick."""
    return scan_sweep.decay_edge(*booted)
