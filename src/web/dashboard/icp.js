// The touch ICP (/icp): the live DED above the keypad and the rockers, each key pressing the
// callback icp.json binds it to, through the server's --web-input. A touch flashes the key at
// once; the server's answer follows (a refusal shows its reason in the bar).
import { connect } from "./zavrix-module.js";
import { drawText } from "./instrument-drawings.js";
import { ICP_KEYS, keyStates, parseIcpLayout } from "./icp-layout.js";

const FLASH_MS = 180;
// How often the bound callbacks are asked again: the key file may be edited meanwhile (ms).
const ACTIONS_EVERY_MS = 15000;

const $ = (id) => document.getElementById(id);
const z = connect({ fields: ["DEDLines", "Invert"] });
window.zavrixConnection = z;

let layout = null;
let layoutError = null;
let input = { enabled: false, reason: "asking the server", actions: null };
const keys = {}; // id -> button

function say(text, refused) {
  const bar = $("inputBar");
  bar.textContent = text || "";
  bar.classList.toggle("refused", !!refused);
}

function makeKeys() {
  const places = { pad: $("keypad"), inc: $("incRocker"), dcs: $("side") };
  for (const key of ICP_KEYS) {
    const button = document.createElement("button");
    button.type = "button";
    button.className = "key";
    button.id = "key-" + key.id;
    button.dataset.key = key.id;
    button.dataset.flashes = "0";
    const label = document.createElement("span");
    label.className = "label";
    const mode = document.createElement("span");
    mode.className = "mode";
    button.append(label, mode);
    // A-A and A-G sit with the DCS rocker, as on the panel.
    (key.id === "AA" || key.id === "AG" ? places.dcs : places[key.group]).append(button);
    keys[key.id] = button;
    button.addEventListener("pointerdown", (event) => touched(key.id, event));
    for (const end of ["pointerup", "pointercancel", "pointerleave"])
      button.addEventListener(end, () => released(key.id));
    button.addEventListener("contextmenu", (event) => event.preventDefault());
  }
}

function showKeys() {
  const states = layout ? keyStates(layout, input)
    : Object.fromEntries(ICP_KEYS.map((k) => [k.id, { enabled: false, reason: layoutError }]));
  for (const key of ICP_KEYS) {
    const button = keys[key.id];
    const entry = layout ? layout[key.id] : { label: key.label, mode: key.mode, action: null };
    button.querySelector(".label").textContent = entry.label;
    button.querySelector(".mode").textContent = entry.mode;
    button.dataset.action = entry.action || "";
    const state = states[key.id];
    button.classList.toggle("disabled", !state.enabled);
    button.setAttribute("aria-disabled", String(!state.enabled));
    button.dataset.reason = state.reason || "";
    button.title = state.reason || entry.action;
  }
}

function flash(button) {
  button.classList.remove("flash");
  void button.offsetWidth; // a second touch restarts it
  button.classList.add("flash");
  button.dataset.flashes = String(Number(button.dataset.flashes) + 1);
  clearTimeout(button._flashTimer);
  button._flashTimer = setTimeout(() => button.classList.remove("flash"), FLASH_MS);
}

function answered(button, answer) {
  button.classList.toggle("refused", !answer.accepted);
  if (answer.accepted) return;
  if (answer.status === 401) { z.forgetToken(); showPairing(); }
  say(answer.reason || "refused", true);
}

function touched(id, event) {
  event.preventDefault();
  const button = keys[id];
  if (button.classList.contains("disabled")) {
    say(button.dataset.reason, true);
    return;
  }
  flash(button);
  const entry = layout[id];
  if (entry.hold) {
    button.dataset.holding = "1";
    z.hold(entry.action, true).then((answer) => answered(button, answer));
  } else {
    z.press(entry.action).then((answer) => answered(button, answer));
  }
}

function released(id) {
  const button = keys[id];
  if (button.dataset.holding !== "1") return;
  delete button.dataset.holding;
  z.hold(layout[id].action, false).then((answer) => answered(button, answer));
}

function showPairing() {
  const needed = input.enabled && !z.token;
  $("pairForm").hidden = !needed;
  if (!input.enabled) say(input.reason, true);
  else if (needed) say("Pair this device to press the keys");
  else say("");
}

async function loadLayout() {
  try {
    const reply = await fetch("icp.json", { cache: "no-store" });
    if (!reply.ok) throw new Error("the server has no icp.json");
    layout = parseIcpLayout(await reply.json());
    layoutError = null;
  } catch (e) {
    layout = null;
    layoutError = "icp.json: " + e.message;
    say(layoutError, true);
  }
}

async function loadInput() {
  try {
    input = await z.inputActions();
  } catch (e) {
    input = { enabled: false, reason: "Zavrix server not reachable", actions: null };
  }
  showKeys();
  if (layout) showPairing();
  document.body.dataset.input = input.enabled ? "on" : "off";
}

$("pairAsk").addEventListener("click", async () => {
  const asked = await z.requestPairing();
  if (!asked.asked) { say(asked.reason, true); return; }
  $("pairCode").hidden = false;
  $("pairSend").hidden = false;
  $("pairCode").focus();
  say("Type the six-digit code the server shows");
});
$("pairForm").addEventListener("submit", async (event) => {
  event.preventDefault();
  const paired = await z.pair($("pairCode").value.trim());
  if (!paired.paired) { say(paired.reason, true); return; }
  $("pairCode").value = "";
  $("pairCode").hidden = true;
  $("pairSend").hidden = true;
  showPairing();
  say("Paired");
});

function fitText() {
  // The DED takes at most a third of the height.
  const box = $("dedBox");
  box.style.maxHeight = Math.round(innerHeight / 3) + "px";
}

makeKeys();
fitText();
addEventListener("resize", fitText);
z.onUpdate((values) => drawText($("ded"), values.DEDLines, values.Invert));
z.onState((state) => {
  document.body.classList.toggle("stale", state.stale !== null);
  const banner = $("banner");
  banner.hidden = state.stale === null;
  banner.textContent = state.stale || "";
  if (state.link === "live") loadInput();
});
await loadLayout();
await loadInput();
setInterval(loadInput, ACTIONS_EVERY_MS);
document.body.dataset.ready = "1";
