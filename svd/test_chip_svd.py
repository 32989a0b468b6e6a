"""chip.svd against what the simulator models: the blocks, offsets, reset values and access."""
import os
import xml.etree.ElementTree as ET
from pathlib import Path

import pytest

SVD = Path(os.environ.get("CHIP_SVD") or Path(__file__).parents[1] / "build" / "host" / "chip.svd")


@pytest.fixture(scope="module")
def registers():
    device = ET.parse(SVD).getroot()
    out = {}
    for p in device.iter("peripheral"):
        base = int(p.findtext("baseAddress"), 16)
        for r in p.iter("register"):
            out[f"{p.findtext('name')}.{r.findtext('name')}"] = {
                "address": base + int(r.findtext("addressOffset"), 16),
                "reset": int(r.findtext("resetValue"), 16),
                "access": r.findtext("access"),
                "write": r.findtext("modifiedWriteValues"),
            }
    return out


@pytest.mark.parametrize("name, address, reset, access, write", [
    ("TIM6.SR", 0x40001010, 0, "read-write", "zeroToClear"),
    ("TIM6.ARR", 0x4000102C, 0xFFFF, "read-write", None),
    ("TIM6.EGR", 0x40001014, 0, "write-only", None),
    ("USART1.ISR", 0x4001381C, 0xC0, "read-only", None),
    ("GPIOC.BSRR", 0x48000818, 0, "write-only", None),
    ("GPIOA.MODER", 0x48000000, 0x28000000, "read-write", None),
    ("SysTick.SYST_CSR", 0xE000E010, 0, "read-write", None),
])
def test_known_registers_are_where_the_models_put_them(registers, name, address, reset, access, write):
    assert registers[name] == {"address": address, "reset": reset, "access": access, "write": write}


def test_every_modelled_block_is_there(registers):
    blocks = {name.split(".")[0] for name in registers}
    assert blocks >= {"FLASH", "RCC", "SYSCFG", "GPIOA", "GPIOB", "GPIOC", "GPIOF", "TIM6", "USART1",
                      "EXTI", "IWDG", "CRC", "PWR", "DBGMCU", "SysTick", "NVIC", "SCB"}
