#!/usr/bin/env python3
"""What watching costs a run: boardsim with a page open in headless Chromium, next to the same
run without one.

Each round runs the firmware with --web and a page open, paced to real time for PACED seconds
(the page's own count of frames a second and its speed readout are taken then), then clicks the
page's "fast" and times the rest of the run unpaced; and the same run with --fast and no page.
Rounds alternate the two. Prints both speeds (simulated seconds per wall second) per round and
the median loss. Needs chromium, chromium-driver and python3-selenium.
"""
import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
         "--disable-background-networking", "--disable-component-update", "--disable-sync"]


def images(build):
    return [os.path.join(build, "starter.elf"), os.path.join(build, "firmware.elf")]


def unwatched(boardsim, build, seconds, workdir):
    start = time.perf_counter()
    subprocess.run([boardsim, "--fast", "--no-live", "--time", "%ds" % seconds,
                    "--vcd", os.path.join(workdir, "a.vcd"), "--events",
                    os.path.join(workdir, "a.jsonl")] + images(build),
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return seconds / (time.perf_counter() - start)


def watched(boardsim, build, seconds, paced, fps, workdir, browser):
    err_path = os.path.join(workdir, "stderr")
    with open(err_path, "w") as err:
        sim = subprocess.Popen([boardsim, "--web", "127.0.0.1:0", "--no-live", "--time",
                                "%ds" % seconds, "--vcd", os.path.join(workdir, "b.vcd"),
                                "--events", os.path.join(workdir, "b.jsonl")] + images(build),
                               stdout=subprocess.DEVNULL, stderr=err)
    url = None
    while url is None:
        m = re.search(r"web view on (\S+)", open(err_path).read())
        url = m.group(1) if m else time.sleep(0.01)
    browser.get(url + "?fps=%d" % fps)
    time.sleep(paced)
    frames = browser.find_element(By.ID, "link").text
    speed_1x = browser.find_element(By.CSS_SELECTOR, "[data-speed]").text
    fast = browser.find_element(By.CSS_SELECTOR, '[data-speed-choice="fast"]')
    at = float(browser.find_element(By.CSS_SELECTOR, "[data-sim-time]")
               .get_attribute("data-sim-time"))
    start = time.perf_counter()
    fast.click()
    sim.wait()
    took = time.perf_counter() - start
    return (seconds - at) / took, frames, speed_1x


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default="build/host", help="host build tree")
    ap.add_argument("--firmware", default="build/firmware", help="firmware build tree")
    ap.add_argument("--seconds", type=int, default=600, help="simulated seconds per run")
    ap.add_argument("--paced", type=float, default=5, help="wall seconds paced with the page")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--fps", type=int, default=20, help="frames a second the page asks for")
    args = ap.parse_args()
    boardsim = os.path.join(args.build, "Simulator", "boardsim")
    workdir = tempfile.mkdtemp(prefix="web_cost_")
    options = webdriver.ChromeOptions()
    options.binary_location = os.environ.get("CHROMIUM") or shutil.which("chromium")
    for flag in FLAGS + ["--user-data-dir=" + os.path.join(workdir, "profile")]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    browser = webdriver.Chrome(
        service=Service(os.environ.get("CHROMEDRIVER") or shutil.which("chromedriver")),
        options=options)
    losses = []
    try:
        for r in range(args.rounds):
            alone = unwatched(boardsim, args.firmware, args.seconds, workdir)
            seen, frames, speed_1x = watched(boardsim, args.firmware, args.seconds, args.paced,
                                             args.fps, workdir, browser)
            losses.append(1 - seen / alone)
            print("round %d: paced with a page: %s, speed shown %sx; unpaced: %.1fx alone, "
                  "%.1fx watched (%+.1f%%)" % (r + 1, frames, speed_1x, alone, seen,
                                               -100 * losses[-1]))
            sys.stdout.flush()
    finally:
        browser.quit()
        shutil.rmtree(workdir, ignore_errors=True)
    print("median loss with a page open: %.1f%%" % (100 * statistics.median(losses)))


if __name__ == "__main__":
    main()
