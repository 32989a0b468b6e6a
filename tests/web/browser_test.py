#!/usr/bin/env python3
"""boardsim --web in a real browser: headless Chromium, driven by Selenium, watches and works
the page of a running board. The lit gate walks in order, a held switch shows in the event log,
a byte typed into the terminal darkens LED_RTxD and arrives as uart_in, the heartbeat shows in
the terminal pane. With --screenshot PATH it also saves a picture of the page.

Exits 77 (skipped) when Chromium, its driver or Selenium is missing: Debian's chromium,
chromium-driver and python3-selenium (./dev installs them). CHROMIUM and CHROMEDRIVER name
other binaries than those on PATH.
"""
import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SKIPPED = 77
CHROMIUM_FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update",
                  "--disable-sync"]

# Records, in the page, every change of what the test looks at: the lit gates, LED_RTxD, the
# switches' held state. A frame comes every 33 ms; polling from here could miss some.
RECORDER = """
window.seen = {gates: [], rtxd: [], held: []};
const keep = (list, v) => { if (list.length === 0 || list[list.length - 1] !== v) list.push(v); };
const look = () => {
  keep(seen.gates, [...document.querySelectorAll('[data-signal][data-level="1"]')]
                     .map((e) => e.dataset.signal).join(","));
  keep(seen.rtxd, document.querySelector('[data-led="LED_RTxD"]').dataset.lit);
  keep(seen.held, document.querySelector('[data-switch="LED_2__4_"]').dataset.held);
};
look();
new MutationObserver(look).observe(document.body, {attributes: true, subtree: true});
"""


def fail(why):
    print("FAILED: " + why, file=sys.stderr)
    sys.exit(1)


def check(ok, why):
    if not ok:
        fail(why)


def browser_paths():
    chromium = os.environ.get("CHROMIUM") or shutil.which("chromium")
    driver = os.environ.get("CHROMEDRIVER") or shutil.which("chromedriver")
    return chromium, driver


def start_boardsim(boardsim, images, workdir):
    events = os.path.join(workdir, "events.jsonl")
    err_path = os.path.join(workdir, "stderr")
    err = open(err_path, "w")
    sim = subprocess.Popen([boardsim, "--web", "127.0.0.1:0", "--time", "120s", "--events", events,
                            os.path.join(images, "starter.elf"), os.path.join(images, "firmware.elf")],
                           stdout=subprocess.DEVNULL, stderr=err)
    deadline = time.time() + 20
    while time.time() < deadline:
        m = re.search(r"web view on (http://127\.0\.0\.1:\d+/)", open(err_path).read())
        if m:
            return sim, m.group(1), events, err_path
        if sim.poll() is not None:
            break
        time.sleep(0.02)
    sim.kill()
    fail("boardsim did not serve its page:\n" + open(err_path).read())


def wait_until(what, ok, timeout=10):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = ok()
        if value:
            return value
        time.sleep(0.02)
    fail("timed out waiting until " + what)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--boardsim", required=True)
    ap.add_argument("--images", required=True, help="the firmware build tree")
    ap.add_argument("--screenshot", help="save a picture of the page here")
    args = ap.parse_args()

    chromium, driver_path = browser_paths()
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.by import By
        from selenium.webdriver.common.keys import Keys
    except ImportError:
        chromium = None
    if not chromium or not driver_path:
        print("skipped: needs chromium, chromium-driver and python3-selenium "
              "(apt-get install chromium chromium-driver python3-selenium)")
        return SKIPPED

    workdir = tempfile.mkdtemp(prefix="boardsim_browser_")
    sim, url, events, err_path = start_boardsim(args.boardsim, args.images, workdir)
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in CHROMIUM_FLAGS + ["--user-data-dir=" + os.path.join(workdir, "profile"),
                                  "--window-size=1400,900"]:
        options.add_argument(flag)
    if os.geteuid() == 0:  # Chromium refuses its sandbox to root
        options.add_argument("--no-sandbox")
    browser = webdriver.Chrome(service=Service(driver_path), options=options)
    try:
        browser.get(url)
        wait_until("the gates are drawn",
                   lambda: len(browser.find_elements(By.CSS_SELECTOR, "[data-signal]")) == 32)
        gates = [e.get_attribute("data-signal")
                 for e in browser.find_elements(By.CSS_SELECTOR, "[data-signal]")]
        check(gates == ["Gate%02d" % n for n in range(1, 33)], "gates out of order: %s" % gates)
        browser.execute_script(RECORDER)

        # The lit gate walks the gates in their order, one step at a time (80/96 ms a step). A
        # frame held up on a loaded machine may skip a step, never go back or jump far.
        time.sleep(2.0)
        lit = [g for g in browser.execute_script("return seen.gates") if "," not in g and g]
        steps = [(gates.index(b) - gates.index(a)) % 32 for a, b in zip(lit, lit[1:])]
        check(len(steps) >= 12, "too few gate steps seen: %s" % lit)
        check(all(1 <= s <= 3 for s in steps), "gates out of order: %s" % lit)
        check(steps.count(1) >= 0.75 * len(steps), "gate steps skipped: %s" % lit)

        # A typed byte: LED_RTxD goes dark for about 150 ms, then lights again.
        wait_until("LED_RTxD rests lit", lambda: browser.find_element(
            By.CSS_SELECTOR, '[data-led="LED_RTxD"]').get_attribute("data-lit") == "true")
        before = len(browser.execute_script("return seen.rtxd"))
        field = browser.find_element(By.CSS_SELECTOR, '[data-serial="in"]')
        field.send_keys("\\x41" + Keys.ENTER)
        wait_until("LED_RTxD darkens and lights again",
                   lambda: browser.execute_script("return seen.rtxd")[before:] == ["false", "true"])
        check(field.get_attribute("value") == "", "the field keeps what it sent")

        # A switch held down while pressed (PC14 low: the firmware then keeps LED_RTxD dark).
        switch = browser.find_element(By.CSS_SELECTOR, '[data-switch="LED_2__4_"]')
        ActionChains(browser).click_and_hold(switch).pause(0.4).release().perform()
        wait_until("the switch shows held and released",
                   lambda: browser.execute_script("return seen.held.join()").endswith(
                       "true,false"))

        # The heartbeat (0x0A every 880 ms) in the terminal pane, as text and in hex.
        wait_until("a heartbeat in the terminal", lambda: "\n" in browser.find_element(
            By.CSS_SELECTOR, '[data-serial="out"]').get_attribute("textContent"))
        hex_pane = browser.find_element(By.CSS_SELECTOR, "[data-serial-hex]").text
        check(re.search(r"\u2190 0A", hex_pane), "no heartbeat in hex: %r" % hex_pane)
        check(re.search(r"\u2192 41", hex_pane), "the byte sent is not shown: %r" % hex_pane)
        shown = float(browser.find_element(By.CSS_SELECTOR, "[data-sim-time]")
                      .get_attribute("data-sim-time"))
        check(shown > 2.5, "simulated time shown: %s" % shown)

        if args.screenshot:
            field.send_keys("boardsim\\x0d" + Keys.ENTER)
            browser.execute_script("document.getElementById('toggle-mode').click()")
            browser.find_element(By.CSS_SELECTOR, '[data-switch="LED_1__3_"]').click()
            time.sleep(0.5)
            browser.save_screenshot(args.screenshot)
    finally:
        browser.quit()
        sim.send_signal(signal.SIGTERM)  # ends the run cleanly, as Ctrl-C does
        status = sim.wait(timeout=30)
    check(status == 0, "boardsim exited %s:\n%s" % (status, open(err_path).read()))

    # What the page did is in the event log as from any other input.
    log = [json.loads(line) for line in open(events)]
    switch = [(e["name"], e["closed"]) for e in log if e["type"] == "switch"]
    check(switch[:2] == [("LED_2__4_", 1), ("LED_2__4_", 0)], "switch events: %s" % switch)
    received = [e["byte"] for e in log if e["type"] == "uart_in"]
    check(received[:1] == [0x41], "uart_in events: %s" % received)
    shutil.rmtree(workdir, ignore_errors=True)
    print("browser test passed: %d gate steps, switch %s, uart_in %s" % (len(steps), switch[:2],
                                                                       received[:1]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
