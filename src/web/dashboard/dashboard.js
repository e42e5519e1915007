// The overview page. zavrix.js follows the stream and hands over, once per animation frame,
// what changed; only the cells and instruments that show a changed field are redrawn.

import { connect, number } from "./zavrix-module.js";
import * as I from "./instrument-drawings.js";
import * as N from "./naming.js";
import { UNIT_CHOICES, FIELD_UNITS, loadUnits, saveUnits, convertedText } from "./units.js";
import { exactText, formatValue } from "./format.js";
import { GROUPS, RWR_ARRAYS, TEXTS, PLOT_HZ, PLOT_DEADBANDS } from "./fields.js";

// uPlot comes as a classic script (uplot/uPlot.iife.min.js) that defines this one global; the
// page loads it before any module runs.
const uPlot = globalThis.uPlot;
const PLOT_SECONDS = 60;

let fieldsByModel = {};
let units = loadUnits();
let lamps = [];
let rwrNames = {};
const cells = new Map();    // field name -> {value: <td>, unit: <td>}
const plots = [];           // {field, times, data, chart, box}
let plotFeed = null;
window.zavrixPlots = plots;

// Counters the browser tests and the bench read. paintMs: main-thread time spent drawing
// updates (from the stream's messages to the last instrument), summed.
// messages and parseMs come from the connection.
const stats = { paints: 0, paintMs: 0, frames: 0, framesPainted: 0, lastFrameAt: 0,
  longestFrameGapMs: 0 };
Object.defineProperty(stats, "messages", { enumerable: true, get: () => (z ? z.messages : 0) });
Object.defineProperty(stats, "parseMs", { enumerable: true, get: () => (z ? z.parseMs : 0) });
window.zavrixStats = stats;

const $ = (id) => document.getElementById(id);

// An element with these properties (in this order: a type before a value) and children,
// elements or texts.
function element(tag, properties, ...children) {
  const made = document.createElement(tag);
  Object.assign(made, properties);
  made.append(...children);
  return made;
}

function typeOf(name) {
  const field = (fieldsByModel[z.state.model] || []).find((f) => f.name === name);
  return field ? field.type : undefined;
}

// ---- value tables ------------------------------------------------------------------------

function buildGroups() {
  const fields = fieldsByModel[z.state.model] || [];
  const present = new Map(fields.map((f) => [f.name, f]));
  const groups = $("groups");
  groups.textContent = "";
  cells.clear();
  const placed = new Set();
  const addGroup = (title, names) => {
    const rows = names.filter((n) => present.has(n));
    if (!rows.length) return;
    const box = document.createElement("div");
    box.className = "group";
    const h = document.createElement("h3");
    h.textContent = title;
    const table = document.createElement("table");
    for (const name of rows) {
      placed.add(name);
      const tr = table.insertRow();
      const n = tr.insertCell();
      n.className = "name";
      n.textContent = name;
      const v = tr.insertCell();
      v.className = "value";
      const u = tr.insertCell();
      u.className = "unit";
      cells.set(name, { value: v, unit: u });
      fillCell(name, present.get(name).type);
    }
    box.append(h, table);
    groups.append(box);
  };
  for (const [title, names] of GROUPS) addGroup(title, names);
  const rest = fields.map((f) => f.name).filter((n) => !placed.has(n) &&
    !RWR_ARRAYS.includes(n) && !TEXTS.includes(n) && n !== "RWRObjectCount");
  addGroup("Other", rest);
  const box = document.createElement("div");
  box.className = "group";
  box.id = "rwrGroup";
  const h = document.createElement("h3");
  h.textContent = "RWR contacts";
  const scroller = document.createElement("div");
  scroller.className = "scroller";
  const table = document.createElement("table");
  table.className = "rwrTable";
  table.id = "rwrTable";
  scroller.append(table);
  box.append(h, scroller);
  groups.append(box);
  fillPlotPicker(fields);
  updateRwrTable();
}

function fillCell(name, type) {
  const cell = cells.get(name);
  if (!cell) return;
  cell.value.textContent = formatValue(name, type, z.values[name]);
  if (FIELD_UNITS[name]) cell.unit.textContent = convertedText(name, z.values[name], units);
}

function updateRwrTable() {
  const table = $("rwrTable");
  if (!table) return;
  const values = z.values;
  const columns = RWR_ARRAYS.filter((n) => Array.isArray(values[n]));
  const count = I.rwrContactCount(values);
  table.textContent = "";
  const head = table.insertRow();
  for (const title of ["#", ...columns, "Name"]) head.append(element("th", { textContent: title }));
  for (let i = 0; i < count; i++) {
    const row = table.insertRow();
    row.insertCell().textContent = String(i);
    for (const c of columns) row.insertCell().textContent = exactText(typeOf(c), values[c][i]);
    row.insertCell().textContent = rwrNames[String(values.RWRObjectCode?.[i])] || "";
  }
}

function fillPlotPicker(fields) {
  const select = $("plotField");
  const chosen = select.value;
  select.textContent = "";
  for (const f of fields) {
    if (f.type !== "single" && f.type !== "long") continue;
    const option = document.createElement("option");
    option.value = option.textContent = f.name;
    select.append(option);
  }
  if (chosen) select.value = chosen;
}

// ---- instruments --------------------------------------------------------------------------

const INSTRUMENTS = {
  adi: I.drawAdi, hsi: I.drawHsi, speed: I.drawSpeed, altitude: I.drawAltitude,
  aoaG: I.drawAoaG, engine: I.drawEngine, fuel: I.drawFuel, gear: I.drawGear,
  trim: I.drawTrim, countermeasures: I.drawCountermeasures,
};

// The HSIBits flags the user named, drawn on the HSI when set.
function hsiFlags() {
  return lamps.filter((l) => l.field === "HSIBits");
}

function drawInstrument(name) {
  INSTRUMENTS[name]($(name), z.values, units, name === "hsi" ? hsiFlags() : undefined);
  // The exact values the instrument was drawn from stay in view beside it.
  $(name + "Raw").textContent = I.FIELDS[name].filter((f) => z.values[f] !== undefined)
    .map((f) => f + " " + exactText(typeOf(f), z.values[f])).join("  ");
}

function drawAll() {
  for (const name of Object.keys(INSTRUMENTS)) drawInstrument(name);
  I.drawRwr($("rwr"), z.values, rwrNames);
  for (const [name] of cells) fillCell(name, typeOf(name));
  updateRwrTable();
  drawLamps();
}

// ---- lamps --------------------------------------------------------------------------------

function drawLamps() {
  const box = $("lamps");
  if (box.childElementCount !== lamps.length) {
    box.textContent = "";
    for (const lamp of lamps) {
      const div = document.createElement("div");
      div.className = "lamp";
      div.textContent = lamp.name;
      div.title = lamp.field + " bit " + lamp.bit;
      div.dataset.field = lamp.field;
      div.dataset.bit = String(lamp.bit);
      box.append(div);
    }
    if (!lamps.length) box.textContent = "No lamps named yet: name the bits below, or put a " +
      "lamps.json in the server's --web-root folder.";
  }
  lamps.forEach((lamp, i) => {
    const div = box.children[i];
    const word = z.values[lamp.field];
    const lit = typeof word === "number" && ((word >>> lamp.bit) & 1) === 1;
    div.dataset.lit = lit ? "1" : "0";
    div.style.background = lit ? lamp.colour : "";
    div.style.color = lit ? "#000" : "";
  });
}

function buildLampEditor() {
  const editor = $("lampEditor");
  editor.textContent = "";
  const table = document.createElement("table");
  table.className = "lampTable";
  lamps.forEach((lamp, i) => {
    const tr = table.insertRow();
    tr.insertCell().textContent = lamp.field + " bit " + lamp.bit;
    const name = tr.insertCell();
    const input = document.createElement("input");
    input.value = lamp.name;
    input.maxLength = 40;
    input.onchange = () => { if (input.value.trim()) { lamp.name = input.value.trim(); changedLamps(); } };
    name.append(input);
    const colour = document.createElement("input");
    colour.type = "color";
    colour.value = lamp.colour;
    colour.onchange = () => { lamp.colour = colour.value; changedLamps(); };
    tr.insertCell().append(colour);
    const remove = document.createElement("button");
    remove.textContent = "×";
    remove.onclick = () => { lamps.splice(i, 1); changedLamps(); };
    tr.insertCell().append(remove);
  });
  const newField = element("select", { id: "lampField" },
    ...N.LAMP_FIELDS.map((f) => element("option", { textContent: f })));
  const newBit = element("input", { id: "lampBit", type: "number", min: "0", max: "31",
    value: "0" });
  const newName = element("input", { id: "lampName", placeholder: "name", maxLength: 40 });
  const newColour = element("input", { id: "lampColour", type: "color", value: "#ffb000" });
  const add = element("button", { id: "lampAdd", type: "button", textContent: "Add" });
  const exportButton = element("button", { id: "lampExport", type: "button",
    textContent: "Export lamps.json" });
  const importField = element("input", { id: "lampImport", type: "file",
    accept: ".json,application/json" });
  const shared = element("button", { id: "lampShared", type: "button",
    textContent: "Use the server's file" });
  const message = element("span", { id: "lampMessage", className: "hint" });
  editor.append(table,
    element("div", { className: "editorRow" }, newField, " bit ", newBit, " ", newName, " ",
      newColour, " ", add),
    element("div", { className: "editorRow" }, exportButton, " ",
      element("label", { className: "fileButton" }, "Import ", importField), " ", shared, " ",
      message));
  add.onclick = () => {
    try {
      lamps = N.parseLamps(N.lampsDocument(lamps.concat([{ field: newField.value,
        bit: Number(newBit.value), name: newName.value, colour: newColour.value }])));
      changedLamps();
    } catch (e) { message.textContent = e.message; }
  };
  exportButton.onclick = () => N.download("lamps.json", N.lampsDocument(lamps));
  importField.onchange = async (event) => {
    try {
      lamps = N.parseLamps(JSON.parse(await event.target.files[0].text()));
      changedLamps();
      // The editor was built anew: its message line is another one now.
      $("lampMessage").textContent = "imported " + lamps.length + " lamps";
    } catch (e) { message.textContent = "not imported: " + e.message; }
  };
  shared.onclick = async () => {
    localStorage.removeItem("zavrix.lamps");
    lamps = await N.loadLamps();
    buildLampEditor();
    $("lamps").textContent = "";
    drawLamps();
    drawInstrument("hsi");
  };
}

function changedLamps() {
  N.saveLamps(lamps);
  buildLampEditor();
  $("lamps").textContent = "";
  drawLamps();
  drawInstrument("hsi"); // named HSIBits flags show on it
}

function buildRwrNameEditor() {
  const editor = $("rwrNames");
  editor.textContent = "";
  const list = document.createElement("div");
  for (const [code, name] of Object.entries(rwrNames)) {
    const item = document.createElement("span");
    item.className = "nameTag";
    item.textContent = code + " = " + name + " ";
    const remove = document.createElement("button");
    remove.textContent = "×";
    remove.onclick = () => { delete rwrNames[code]; changedRwrNames(); };
    item.append(remove);
    list.append(item);
  }
  const codeInput = element("input", { id: "rwrCode", type: "number" });
  codeInput.style.width = "5em";
  const nameInput = element("input", { id: "rwrName", maxLength: 12 });
  nameInput.style.width = "7em";
  const add = element("button", { id: "rwrAdd", type: "button", textContent: "Name" });
  const exportButton = element("button", { id: "rwrExport", type: "button",
    textContent: "Export" });
  const importField = element("input", { id: "rwrImport", type: "file",
    accept: ".json,application/json" });
  const message = element("span", { id: "rwrMessage", className: "hint" });
  editor.append(list, element("div", { className: "editorRow" }, "code ", codeInput, " name ",
    nameInput, " ", add, " ", exportButton, " ",
    element("label", { className: "fileButton" }, "Import ", importField), " ", message));
  add.onclick = () => {
    try {
      const next = Object.assign({}, rwrNames, { [codeInput.value]: nameInput.value });
      rwrNames = N.parseRwrNames(N.rwrNamesDocument(next));
      changedRwrNames();
    } catch (e) { message.textContent = e.message; }
  };
  exportButton.onclick = () => N.download("rwr-names.json", N.rwrNamesDocument(rwrNames));
  importField.onchange = async (event) => {
    try {
      rwrNames = N.parseRwrNames(JSON.parse(await event.target.files[0].text()));
      changedRwrNames();
    } catch (e) { message.textContent = "not imported: " + e.message; }
  };
}

function changedRwrNames() {
  N.saveRwrNames(rwrNames);
  buildRwrNameEditor();
  I.drawRwr($("rwr"), z.values, rwrNames);
  updateRwrTable();
}

// ---- units --------------------------------------------------------------------------------

function buildUnitPicker() {
  const box = $("units");
  for (const [kind, choices] of Object.entries(UNIT_CHOICES)) {
    const select = document.createElement("select");
    select.id = "unit-" + kind;
    select.setAttribute("aria-label", kind + " unit");
    for (const [code, label] of choices) {
      const option = document.createElement("option");
      option.value = code;
      option.textContent = label;
      select.append(option);
    }
    select.value = units[kind];
    select.onchange = () => {
      units[kind] = select.value;
      saveUnits(units);
      drawAll();
    };
    box.append(select);
  }
}

// ---- plots --------------------------------------------------------------------------------

// The y axis as wide as its widest label (a long's "-2,147,483,648"), at least 40 px.
function yAxisSize(u, values, axisIndex, cycle) {
  const axis = u.axes[axisIndex];
  if (cycle > 1) return axis._size;   // the labels settle within two passes
  let widest = 0;
  u.ctx.font = axis.font[0];
  for (const text of values || []) widest = Math.max(widest, u.ctx.measureText(text).width);
  return Math.max(40, Math.ceil(widest / devicePixelRatio + axis.ticks.size + axis.gap + 4));
}

async function addPlot(field) {
  if (!field || plots.some((p) => p.field === field)) return;
  const box = document.createElement("div");
  box.className = "plot";
  const head = document.createElement("div");
  head.className = "plotHead";
  const title = document.createElement("b");
  title.textContent = field;
  const remove = document.createElement("button");
  remove.textContent = "×";
  remove.title = "Remove plot";
  head.append(title, remove);
  const area = document.createElement("div");
  box.append(head, area);
  $("plots").append(box);
  const plot = { field, times: [], data: [], box, dirty: true };
  const now = () => Date.now() / 1000;
  plot.chart = new uPlot({
    width: Math.max(200, Math.min(560, box.clientWidth - 10)),
    height: 160,
    legend: { show: false },
    scales: {
      // Always the last minute, however few samples there are.
      x: { time: true, range: () => [now() - PLOT_SECONDS, now()] },
      // A value that stands still gets a band around it, not a zero-height axis.
      y: { range: (u, min, max) => {
        if (min === null || max === null) return [0, 1];
        if (min === max) { const pad = Math.max(1, Math.abs(min) * 0.05); return [min - pad, max + pad]; }
        const pad = (max - min) * 0.05;
        return [min - pad, max + pad];
      } },
    },
    axes: [{ stroke: "#aab4c2", grid: { stroke: "#252b34" } },
           { stroke: "#aab4c2", grid: { stroke: "#252b34" }, size: yAxisSize }],
    series: [{}, { stroke: "#6fb3ff", width: 1.5, spanGaps: false, points: { show: false } }],
  }, [[], []], area);
  remove.onclick = () => {
    plot.chart.destroy();
    box.remove();
    plots.splice(plots.indexOf(plot), 1);
    followPlottedFields();
  };
  plots.push(plot);
  followPlottedFields();
  // The server's last minute first; live samples go after it.
  try {
    const history = await z.history([field], PLOT_SECONDS);
    const skew = Date.now() - history.now;   // this screen's clock against the server's
    const times = history.t.map((t) => (t + skew) / 1000);
    const data = (history[field] || []).map(number);
    const first = plot.times.length ? plot.times[0] : Infinity;
    const keep = times.findIndex((t) => t >= first);
    const cut = keep < 0 ? times.length : keep;
    plot.times = times.slice(0, cut).concat(plot.times);
    plot.data = data.slice(0, cut).concat(plot.data);
    plot.dirty = true;
  } catch (e) {
    // An older server: the plot starts now.
  }
}

function followPlottedFields() {
  const fields = plots.map((p) => p.field);
  const deadband = {};
  for (const f of fields) if (f in PLOT_DEADBANDS) deadband[f] = PLOT_DEADBANDS[f];
  const options = { hz: PLOT_HZ, deadband };
  if (!plotFeed) {
    if (!fields.length) return;
    plotFeed = connect(Object.assign({ fields }, options));
    window.zavrixPlotFeed = plotFeed;
    plotFeed.onUpdate(samplePlots);
  } else if (fields.length) {
    plotFeed.subscribe(fields, options);
  }
}

function samplePlots(values, changed) {
  const now = Date.now() / 1000;
  const cutoff = now - PLOT_SECONDS;
  for (const p of plots) {
    if (!(p.field in changed)) continue;
    p.times.push(now);
    p.data.push(number(values[p.field]));
    let drop = 0;
    while (drop < p.times.length && p.times[drop] < cutoff) drop++;
    if (drop > 0) { p.times.splice(0, drop); p.data.splice(0, drop); }
    p.dirty = true;
  }
}

// The contact table is for reading, not watching: rebuilt at most four times a second.
let rwrTableDirty = false;
let rwrTableAt = 0;

function frame(now) {
  if (rwrTableDirty && now - rwrTableAt >= 250) {
    const started = performance.now();
    rwrTableDirty = false;
    rwrTableAt = now;
    updateRwrTable();
    stats.paintMs += performance.now() - started;
  }
  stats.frames++;
  if (stats.lastFrameAt) stats.longestFrameGapMs = Math.max(stats.longestFrameGapMs, now - stats.lastFrameAt);
  stats.lastFrameAt = now;
  // A launch flashes: redraw the scope a few times a second while one is shown.
  const launches = z.values.MissileLaunch;
  if (stats.frames % 8 === 0 && Array.isArray(launches) && launches.some((v) => v !== 0 && v !== 0.0))
    I.drawRwr($("rwr"), z.values, rwrNames);
  for (const p of plots) {
    // The axis slides on even when the value stands still; a line to now shows it is current.
    const times = p.times.slice(), data = p.data.slice();
    if (times.length && !document.body.classList.contains("stale")) {
      times.push(Date.now() / 1000);
      data.push(data[data.length - 1]);
    }
    if (p.dirty || stats.frames % 15 === 0) { p.chart.setData([times, data]); p.dirty = false; }
  }
  requestAnimationFrame(frame);
}

// ---- updates and state ----------------------------------------------------------------------

function paint(values, changed) {
  const started = performance.now();
  stats.framesPainted++;
  if ("model" in changed) {
    $("model").textContent = values.model;
    buildGroups();
    drawAll();
  } else {
    for (const name of Object.keys(changed)) fillCell(name, typeOf(name));
    for (const [name, fields] of Object.entries(I.FIELDS)) {
      if (fields.some((f) => f in changed)) drawInstrument(name);
    }
    if (RWR_ARRAYS.some((n) => n in changed) || "RWRObjectCount" in changed) {
      rwrTableDirty = true;
      $("rwrCount").textContent = String(I.drawRwr($("rwr"), values, rwrNames));
    }
    if (N.LAMP_FIELDS.some((n) => n in changed)) drawLamps();
  }
  if ("DEDLines" in changed || "Invert" in changed) I.drawText($("ded"), values.DEDLines, values.Invert);
  if ("PFLLines" in changed || "PFLInvert" in changed) I.drawText($("pfl"), values.PFLLines, values.PFLInvert);
  stats.paints++;
  stats.paintMs += performance.now() - started;
}

function showState(state) {
  const stale = state.stale;
  document.body.classList.toggle("stale", stale !== null);
  const banner = $("banner");
  banner.hidden = stale === null;
  banner.textContent = stale === null ? "" : stale + ": the values shown are not live";
  banner.dataset.reason = stale || "";
  const pill = $("simActive");
  if (state.link !== "live" || state.sim === null) {
    pill.textContent = "Falcon ?";
    pill.className = "pill";
  } else {
    const active = state.sim === "active";
    pill.textContent = active ? "Falcon Active" : state.sim === "frozen" ? "Falcon Frozen" : "Falcon Inactive";
    pill.className = "pill " + (active ? "on" : "off");
  }
  const link = $("link");
  link.textContent = state.link === "live" ? "live" : state.link === "lost" ? "disconnected, retrying" : "connecting…";
  link.className = "pill " + (state.link === "live" ? "ok" : "down");
  if (state.model) $("model").textContent = state.model;
}

// The server's QR code of its LAN address (/api/status, discovery.qr: one string of "0" and "1"
// a row), drawn one SVG unit a module inside the four modules of quiet zone a reader wants.
let qrShown = null;
function showQr(qr) {
  $("qrButton").hidden = !qr;
  if (!qr || (qrShown && qrShown.url === qr.url)) return;
  qrShown = qr;
  const side = qr.rows.length + 8;
  let path = "";
  qr.rows.forEach((row, y) => {
    for (let x = 0; x < row.length; ++x) if (row[x] === "1") path += `M${x + 4} ${y + 4}h1v1h-1z`;
  });
  $("qrCode").setAttribute("viewBox", `0 0 ${side} ${side}`);
  $("qrModules").setAttribute("d", path);
  $("qrUrl").textContent = qr.url;
}

async function pollStatus() {
  try {
    const status = await (await fetch("api/status", { cache: "no-store" })).json();
    showQr(status.discovery && status.discovery.qr);
    $("interval").textContent = status.refreshIntervalMs + " ms";
    $("clients").textContent = "TCP " + status.tcpClients + ", web " + status.webClients;
    // A server that reads nothing it can use still says "active": the warning says why.
    const warning = $("warning");
    warning.textContent = status.warning ? "Warning: " + status.warning : "";
    warning.hidden = !status.warning;
  } catch (e) {
    // The stream's own state shows that the server is gone.
  }
}

let lastCount = 0;
function showRate() {
  $("rate").textContent = String(stats.messages - lastCount);
  lastCount = stats.messages;
}

let z = null;
async function start() {
  buildUnitPicker();
  z = connect({});
  window.zavrixConnection = z;
  z.onState(showState);
  // The server may not be up yet when the page is reopened: keep asking.
  for (;;) {
    try {
      fieldsByModel = await (await fetch("api/fields")).json();
      break;
    } catch (e) {
      await new Promise((resolve) => setTimeout(resolve, 1000));
    }
  }
  z.onUpdate(paint);
  if (Object.keys(z.values).length) paint(z.values, Object.assign({ model: z.state.model }, z.values));
  [lamps, rwrNames] = await Promise.all([N.loadLamps(), N.loadRwrNames()]);
  buildLampEditor();
  buildRwrNameEditor();
  drawLamps();
  // What was drawn before the names came gets them now.
  I.drawRwr($("rwr"), z.values, rwrNames);
  updateRwrTable();
  $("addPlot").onclick = () => addPlot($("plotField").value);
  fillPlotPicker(fieldsByModel[z.state.model] || fieldsByModel.OF);
  addPlot("KIAS");
  $("qrButton").onclick = () => $("qrDialog").showModal();
  pollStatus();
  setInterval(pollStatus, 1000);
  setInterval(showRate, 1000);
  // Canvases follow the layout (a turned tablet, a resized window).
  I.onResize(() => { if (Object.keys(z.values).length) drawAll(); });
  requestAnimationFrame(frame);
}

start();
