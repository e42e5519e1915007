// The recordings page: the flights in the server's --record folder, any number field of one
// plotted over the whole flight from GET /api/recordings/NAME (resampled by the server), and
// with the server's --web-replay a flight replayed into a test area (POST /api/replay, with the
// token this browser got by pairing, as the ICP page's).

import { exactText } from "./format.js";
import { connect } from "./zavrix-module.js";
import * as R from "./recordings.js";

// uPlot comes as a classic script that defines this one global; the page loads it first.
const uPlot = globalThis.uPlot;
const $ = (id) => document.getElementById(id);

let fieldsByModel = {};
let entries = [];
let chosen = null;       // the listed entry plotted
let chart = null;
let asked = 0;           // answers to older questions are dropped
// How often the replay's state is asked for (ms).
const REPLAY_EVERY_MS = 1000;

// Writes only: no stream of values on this page.
const z = connect({ stream: false });
// What the browser tests read: the list as the server gave it, the plot drawn, the replay.
const state = { list: null, plot: null, replay: null };
window.zavrixRecordings = state;

function say(text) {
  $("message").textContent = text || "";
  $("message").hidden = !text;
}

function cell(row, text, className) {
  const td = row.insertCell();
  td.textContent = text;
  if (className) td.className = className;
  return td;
}

function fillTable() {
  const body = $("recordings").tBodies[0];
  body.textContent = "";
  for (const entry of entries) {
    const row = body.insertRow();
    row.dataset.name = entry.name;
    if (chosen && chosen.name === entry.name) row.className = "chosen";
    cell(row, entry.name);
    if (entry.pending || entry.tooLarge) {
      cell(row, entry.pending ? "being read…" : "too large to read here");
      cell(row, ""); cell(row, ""); cell(row, "");
      cell(row, R.sizeText(entry.size), "number");
      cell(row, "");
      continue;
    }
    cell(row, R.startText(entry.start) + (entry.part > 1 ? " (part " + entry.part + ")" : ""));
    cell(row, R.clockText(entry.duration, R.clockDecimals(entry.duration)), "number");
    cell(row, entry.models.join(", ") || "none");
    cell(row, String(entry.ticks), "number");
    cell(row, R.sizeText(entry.size), "number");
    const damage = cell(row, R.damageText(entry), entry.damageCount ? "damaged" : "");
    damage.title = (entry.damage || []).join("\n");
    const button = document.createElement("button");
    button.type = "button";
    button.className = "replay";
    button.textContent = "Replay";
    button.onclick = (event) => { event.stopPropagation(); startReplay(entry.name); };
    row.insertCell().append(button);
    row.onclick = () => choose(entry);
  }
  if (!entries.length) {
    const row = body.insertRow();
    const td = cell(row, "No flights recorded yet.");
    td.colSpan = 8;
  }
  showReplay();
}

// What the user's own step brought (a refusal, the pairing's prompt) stays this long before
// the polled state takes the line again (ms).
const HOLD_MS = 8000;
let heldUntil = 0;

function sayReplay(text, refused, holdMs = HOLD_MS) {
  $("replayState").textContent = text || "";
  $("replayState").classList.toggle("refused", !!refused);
  heldUntil = performance.now() + holdMs;
}

function sayState() {
  $("replayState").textContent = R.replayText(state.replay);
  $("replayState").classList.toggle("refused", !!state.replay && state.replay.state === "failed");
  heldUntil = 0;
}

// The replay buttons follow whether replaying is on and whether this browser holds a token.
function showReplay() {
  const replay = state.replay;
  const enabled = !!(replay && replay.enabled);
  const busy = enabled && (replay.state === "running" || replay.state === "stopping");
  for (const button of document.querySelectorAll("button.replay")) {
    button.disabled = !enabled || busy;
    button.title = !enabled ? (replay ? replay.reason : "") : busy ? "a replay is running" : "";
  }
  $("replayStop").disabled = !enabled || replay.state !== "running";
  $("pairForm").hidden = !enabled || !!z.token;
}

async function loadReplay() {
  try {
    const reply = await fetch("api/replay", { cache: "no-store" });
    state.replay = await reply.json();
  } catch (e) {
    state.replay = { enabled: false, reason: "The server cannot be reached: " + e.message };
  }
  showReplay();
  if (performance.now() >= heldUntil) sayState();
}

// An answer of POST /api/replay or /api/replay/stop: the new state, or the reason it was not.
function replayAnswered(answer) {
  if (answer.status === 200) {
    state.replay = answer.body.replay;
    showReplay();
    sayState();
    return;
  }
  if (answer.status === 401) z.forgetToken();
  showReplay();
  sayReplay(answer.body.reason || "refused (" + answer.status + ")", true);
}

async function startReplay(name) {
  if (!z.token) { showReplay(); sayReplay("Pair this device to start replays", true); return; }
  replayAnswered(await z.post("/api/replay", R.replayRequest(name, $("replayArea").value,
    $("replaySpeed").value, $("replayLoop").checked)));
}

async function stopReplay() {
  replayAnswered(await z.post("/api/replay/stop"));
}

$("replayStop").addEventListener("click", stopReplay);
$("pairAsk").addEventListener("click", async () => {
  const asked = await z.requestPairing();
  if (!asked.asked) { sayReplay(asked.reason, true); return; }
  $("pairCode").hidden = false;
  $("pairSend").hidden = false;
  $("pairCode").focus();
  // The code lives a minute.
  sayReplay("Type the six-digit code the server shows", false, 60000);
});
$("pairForm").addEventListener("submit", async (event) => {
  event.preventDefault();
  const paired = await z.pair($("pairCode").value.trim());
  if (!paired.paired) { sayReplay(paired.reason, true); return; }
  $("pairCode").value = "";
  $("pairCode").hidden = true;
  $("pairSend").hidden = true;
  showReplay();
  sayReplay("Paired");
});

async function loadList() {
  for (;;) {
    let list;
    try {
      list = await (await fetch("api/recordings", { cache: "no-store" })).json();
    } catch (e) {
      say("The server cannot be reached: " + e.message);
      return;
    }
    state.list = list;
    if (!list.recording) {
      say("The server keeps no recordings: start it with --record DIR (and --web) to list and " +
        "plot its flights here.");
      entries = [];
    } else {
      say(list.error ? "The record folder cannot be read: " + list.error : "");
      entries = list.recordings;
    }
    fillTable();
    // A long list is read a part at a time: ask again until every file has been read.
    if (!entries.some((e) => e.pending)) return;
    await new Promise((resolve) => setTimeout(resolve, 300));
  }
}

function fillFieldPicker(entry) {
  const select = $("recField");
  const before = select.value;
  select.textContent = "";
  for (const name of R.plotFields(fieldsByModel, entry.models)) {
    const option = document.createElement("option");
    option.value = option.textContent = name;
    select.append(option);
  }
  if (before && [...select.options].some((o) => o.value === before)) select.value = before;
  else if ([...select.options].some((o) => o.value === "KIAS")) select.value = "KIAS";
}

function typeOf(entry, field) {
  for (const model of entry.models) {
    const found = (fieldsByModel[model] || []).find((f) => f.name === field);
    if (found) return found.type;
  }
  return "single";
}

function choose(entry) {
  chosen = entry;
  for (const row of $("recordings").tBodies[0].rows)
    row.classList.toggle("chosen", row.dataset.name === entry.name);
  $("plotName").textContent = entry.name;
  fillFieldPicker(entry);
  plot();
}

async function plot() {
  const entry = chosen;
  const field = $("recField").value;
  if (!entry || !field) return;
  const area = $("recPlot");
  const width = Math.max(240, area.clientWidth - 16);
  const question = ++asked;
  let answer;
  try {
    const reply = await fetch("api/recordings/" + encodeURIComponent(entry.name) + "?fields=" +
      encodeURIComponent(field) + "&points=" + R.pointsFor(width), { cache: "no-store" });
    if (!reply.ok) throw new Error((await reply.text()).trim());
    answer = await reply.json();
  } catch (e) {
    if (question === asked) $("recFacts").textContent = "Not plotted: " + e.message;
    return;
  }
  if (question !== asked) return;
  const data = R.seriesData(answer, field);
  if (chart) chart.destroy();
  area.textContent = "";
  const lastTime = data[0].length ? data[0][data[0].length - 1] : 0;
  const decimals = R.clockDecimals(lastTime - (data[0][0] || 0));
  chart = new uPlot({
    width,
    height: 260,
    legend: { show: false },
    scales: {
      x: { time: false },
      y: { range: (u, min, max) => {
        if (min === null || max === null) return [0, 1];
        if (min === max) { const pad = Math.max(1, Math.abs(min) * 0.05); return [min - pad, max + pad]; }
        const pad = (max - min) * 0.05;
        return [min - pad, max + pad];
      } },
    },
    axes: [
      { stroke: "#aab4c2", grid: { stroke: "#252b34" },
        values: (u, ticks) => ticks.map((t) => R.clockText(t, decimals)) },
      { stroke: "#aab4c2", grid: { stroke: "#252b34" }, size: 70 },
    ],
    // A value holds until the next tick: drawn as steps, not as slopes between ticks.
    series: [{}, { label: field, stroke: "#6fb3ff", width: 1.5, points: { show: false },
      paths: uPlot.paths.stepped({ align: 1 }) }],
  }, data, area);
  const values = answer[field] || [];
  const type = typeOf(entry, field);
  const text = (v) => (v === null || v === undefined ? "none" : exactText(type, v));
  $("recFacts").textContent = answer.points + " points" +
    (answer.resampled ? " (resampled evenly from " + entry.ticks + " ticks)" : " (every tick)") +
    "; first " + text(values[0]) + " at " + R.clockText(data[0][0] || 0, 3) +
    ", last " + text(values[values.length - 1]) + " at " + R.clockText(lastTime, 3) +
    (answer.damageCount ? "; " + answer.damageCount + " damaged parts skipped" : "");
  state.plot = { name: entry.name, field, answer, chart };
}

async function start() {
  try {
    fieldsByModel = await (await fetch("api/fields")).json();
  } catch (e) {
    say("The server cannot be reached: " + e.message);
    return;
  }
  $("recField").onchange = plot;
  await loadReplay();
  setInterval(loadReplay, REPLAY_EVERY_MS);
  await loadList();
  // A plot follows the page's width when it is turned or resized.
  let resizing = null;
  addEventListener("resize", () => {
    clearTimeout(resizing);
    resizing = setTimeout(() => { if (chosen) plot(); }, 250);
  });
}

start();
