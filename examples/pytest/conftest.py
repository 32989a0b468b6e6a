"""pytest set-up for board tests: the `board` fixture, the simulated board running our images."""
import os
from pathlib import Path

import pytest

import boardsim

# The firmware build's images (./dev test makes them); FIRMWARE_BUILD_DIR points elsewhere.
IMAGES = Path(os.environ.get("FIRMWARE_BUILD_DIR") or Path(__file__).parents[2] / "build" / "firmware")


@pytest.fixture
def board():
    """A fresh board at reset: the starter boots the firmware."""
    return boardsim.Board(IMAGES / "starter.elf", IMAGES / "firmware.elf")
