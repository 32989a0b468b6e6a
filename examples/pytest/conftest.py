"""pytest set-up for board tests: the `board` fixture, the simulated board running our images."""
import os
from pathlib import Path

import pytest

import boardsim

# The firmware build's images (./dev test makes them); FIRMWARE_BUILD_DIR points elsewhere.
IMAGES = Path(os.environ.get("FIRMWARE_BUILD_DIR") or Path(__file__).parents[2] / "build" / "firmware")


@pytest.fixture
def board(request):
    """A fresh board at reset: the starter boots the firmware. With BOARDSIM_COVERAGE naming a
    directory, each test leaves the firmware's coverage there as an lcov tracefile; only then is
    the board profiled. Interpreted (jit=False): a test's run is too short for translated blocks
    to pay back their translation."""
    out = os.environ.get("BOARDSIM_COVERAGE")
    b = boardsim.Board(IMAGES / "starter.elf", IMAGES / "firmware.elf", profile=bool(out), jit=False)
    yield b
    if out:
        Path(out).mkdir(parents=True, exist_ok=True)
        b.write_coverage(Path(out) / f"{request.node.name}.info")
