// boardsim's browser view: draws the board from /board, follows the run's frames from /events
// (server-sent events) and sends the page's commands to /command.
"use strict";

const LED_COLOURS = ["#ff5252", "#69f0ae", "#ffd740", "#40c4ff", "#ea80fc", "#ffab40"];
const TEXT_KEPT = 20000;  // characters of terminal text kept on the page
const HEX_LINES_KEPT = 400;
const HEX_PER_LINE = 8;
const HEX_GAP = 0.005;  // seconds between bytes that start a new hex line

const view = {
  gates: [],     // elements in gate order
  leds: [],      // elements in slot order
  switches: [],  // {label, element}
  closed: [],    // by switch, as the last frame had it
  paused: false,
  text: null,
  hex: null,
  hexLine: null,  // {element, time, in, count}: the hex line bytes are added to
};

function el(tag, attrs, text) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  return e;
}

// Sets an attribute only when it changes, so that unchanged frames touch nothing.
function setAttr(e, name, value) {
  if (e.getAttribute(name) !== value) e.setAttribute(name, value);
}

function setText(e, value) {
  if (e.textContent !== value) e.textContent = value;
}

function message(text) {
  setText(document.getElementById("message"), text || "");
}

async function command(body) {
  try {
    const res = await fetch("command", {
      method: "POST",
      headers: {"Content-Type": "application/json"},
      body: JSON.stringify(body),
    });
    if (!res.ok) {
      message((await res.text()).trim() || res.statusText);
      return false;
    }
    message("");
    return true;
  } catch (e) {
    message("the run does not answer: " + e);
    return false;
  }
}

function buildGates(names) {
  const box = document.getElementById("gates");
  for (const name of names) {
    const g = el("div", {"class": "gate", "data-signal": name, "data-level": "0", "title": name});
    g.append(el("div", {"class": "lamp"}), el("div", {"class": "name"}, name));
    box.append(g);
    view.gates.push(g);
  }
}

function buildLeds(names) {
  const box = document.getElementById("leds");
  names.forEach((name, i) => {
    const led = el("div", {"class": "led", "data-led": name, "data-lit": "false"});
    const bulb = el("div", {"class": "bulb"});
    bulb.style.setProperty("--on", LED_COLOURS[i % LED_COLOURS.length]);
    led.append(bulb, el("div", {"class": "name"}, name));
    box.append(led);
    view.leds.push(led);
  });
}

// A switch is a button: held closed while pressed, or, in toggle mode, flipped by a click.
function buildSwitches(switches) {
  const box = document.getElementById("switches");
  const toggle = document.getElementById("toggle-mode");
  switches.forEach((sw, i) => {
    const b = el("button", {"type": "button", "class": "switch", "data-switch": sw.label,
                            "data-held": "false"});
    b.append(el("span", {"class": "label"}, sw.label), el("span", {"class": "pin"}, sw.pin),
             el("span", {"class": "what"}, "open"));
    let pressed = false;
    const press = () => {
      if (toggle.checked || pressed) return;
      pressed = true;
      command({"switch": sw.label, "closed": true});
    };
    const release = () => {
      if (!pressed) return;
      pressed = false;
      command({"switch": sw.label, "closed": false});
    };
    b.addEventListener("pointerdown", (e) => {
      if (e.button !== 0) return;
      b.setPointerCapture(e.pointerId);
      press();
    });
    b.addEventListener("pointerup", release);
    b.addEventListener("pointercancel", release);
    b.addEventListener("lostpointercapture", release);
    b.addEventListener("keydown", (e) => {
      if ((e.key === " " || e.key === "Enter") && !e.repeat) press();
    });
    b.addEventListener("keyup", (e) => {
      if (e.key === " " || e.key === "Enter") release();
    });
    b.addEventListener("click", () => {
      if (toggle.checked) command({"switch": sw.label, "closed": !view.closed[i]});
    });
    box.append(b);
    view.switches.push({label: sw.label, element: b});
    view.closed.push(false);
  });
  if (switches.length === 0) box.append(el("span", {"class": "what"}, "this board has none"));
}

function buildControls() {
  const run = document.querySelector("[data-run]");
  run.addEventListener("click", () => command({"run": view.paused}));
  for (const b of document.querySelectorAll("[data-speed-choice]"))
    b.addEventListener("click", () => command({"speed": b.dataset.speedChoice}));
  const input = document.querySelector('[data-serial="in"]');
  document.getElementById("send").addEventListener("submit", async (e) => {
    e.preventDefault();
    if (input.value === "") return;
    if (await command({"send": input.value})) input.value = "";
  });
}

// A byte from the board as terminal text: printable ASCII as itself, a line feed as a mark
// and a new line, other control bytes in caret notation (^M), the rest as a dot.
function appendText(bytes) {
  if (bytes.length === 0) return;
  const frag = document.createDocumentFragment();
  let plain = "";
  const flush = () => {
    if (plain) frag.append(document.createTextNode(plain));
    plain = "";
  };
  for (const b of bytes) {
    if (b >= 0x20 && b < 0x7f) {
      plain += String.fromCharCode(b);
      continue;
    }
    flush();
    const mark = b === 0x0a ? "\u21b5" : b < 0x20 ? "^" + String.fromCharCode(0x40 + b)
                                    : b === 0x7f ? "^?" : "\u00b7";
    frag.append(el("span", {"class": "ctl"}, mark));
    if (b === 0x0a) plain = "\n";
  }
  flush();
  const t = view.text;
  const follow = t.scrollTop + t.clientHeight >= t.scrollHeight - 4;
  t.append(frag);
  while (t.textContent.length > TEXT_KEPT && t.firstChild) t.firstChild.remove();
  if (follow) t.scrollTop = t.scrollHeight;
}

function hex2(b) {
  return b.toString(16).toUpperCase().padStart(2, "0");
}

// Bytes either way in hex, a line per burst: its time, its direction, its bytes.
function appendHex(serial) {
  if (serial.length === 0) return;
  // At high speed a frame brings more than the pane keeps: only the last of it is drawn.
  serial = serial.slice(-HEX_LINES_KEPT * HEX_PER_LINE);
  const h = view.hex;
  const follow = h.scrollTop + h.clientHeight >= h.scrollHeight - 4;
  for (const [time, byte, into] of serial) {
    const isIn = into === 1;
    let line = view.hexLine;
    if (!line || line.in !== isIn || line.count >= HEX_PER_LINE || time - line.last > HEX_GAP) {
      const e = el("div", {"class": isIn ? "in" : "out"});
      e.append(el("span", {"class": "t"}, time.toFixed(3).padStart(8) + " s "),
               document.createTextNode(isIn ? "\u2192 " : "\u2190 "));
      h.append(e);
      line = view.hexLine = {element: e, in: isIn, count: 0, last: time};
      while (h.childElementCount > HEX_LINES_KEPT) h.firstElementChild.remove();
    }
    line.element.append(document.createTextNode(hex2(byte) + " "));
    line.count += 1;
    line.last = time;
  }
  if (follow) h.scrollTop = h.scrollHeight;
}

function showFrame(f) {
  const time = f.t.toFixed(3);
  const simTime = document.querySelector("[data-sim-time]");
  setAttr(simTime, "data-sim-time", String(f.t));
  setText(simTime, time);
  const speed = document.querySelector("[data-speed]");
  setAttr(speed, "data-speed", f.speed.toFixed(2));
  setText(speed, f.speed.toFixed(2));

  view.gates.forEach((g, i) => setAttr(g, "data-level", f.gates[i] === "1" ? "1" : "0"));
  view.leds.forEach((l, i) => setAttr(l, "data-lit", f.leds[i] ? "true" : "false"));
  view.switches.forEach((sw, i) => {
    const closed = !!f.closed[i];
    view.closed[i] = closed;
    setAttr(sw.element, "data-held", closed ? "true" : "false");
    setText(sw.element.querySelector(".what"), closed ? "closed to ground" : "open");
  });

  view.paused = f.paused;
  const run = document.querySelector("[data-run]");
  setAttr(run, "data-paused", f.paused ? "true" : "false");
  setText(run, f.paused ? "Run" : "Pause");
  for (const b of document.querySelectorAll("[data-speed-choice]"))
    setAttr(b, "aria-pressed", b.dataset.speedChoice === f.choice ? "true" : "false");

  const state = document.getElementById("state");
  const kind = f.state === "running" || f.state === "paused" ? f.state : "ended";
  setAttr(state, "data-state", kind);
  setText(state, f.state);
  setText(document.getElementById("counts"), `${f.out} bytes out, ${f.in} in`);

  appendText(f.serial.filter((s) => s[2] === 0).map((s) => s[1]));
  appendHex(f.serial);
}

function follow() {
  const link = document.getElementById("link");
  // The page's own ?fps=N goes to the stream: at most N frames a second.
  const stream = new EventSource("events" + location.search);
  let frames = 0, since = performance.now();
  stream.onmessage = (e) => {
    showFrame(JSON.parse(e.data));
    frames += 1;
    const now = performance.now();
    if (now - since >= 1000) {
      setText(link, `${Math.round(frames * 1000 / (now - since))} frames/s`);
      frames = 0;
      since = now;
    }
  };
  stream.onerror = () => {
    const state = document.getElementById("state");
    if (state.dataset.state !== "ended") {
      setAttr(state, "data-state", "disconnected");
      setText(state, "disconnected");
    }
    setText(link, "no stream: the run has ended or cannot be reached");
  };
}

async function start() {
  view.text = document.querySelector('[data-serial="out"]');
  view.hex = document.querySelector("[data-serial-hex]");
  const res = await fetch("board");
  const board = await res.json();
  document.title = `boardsim: ${board.board}`;
  setText(document.getElementById("board-name"), board.board);
  setText(document.getElementById("baud"), `${board.baud} Bd, 8N1`);
  buildGates(board.gates);
  buildLeds(board.leds);
  buildSwitches(board.switches);
  buildControls();
  follow();
}

start().catch((e) => message("cannot load the board: " + e));
