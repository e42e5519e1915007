// The live dashboard. Messages from /api/stream are merged into `values` as they arrive and
// drawn once per animation frame, so a burst of messages costs one repaint.
"use strict";

const PLOT_SECONDS = 60;
const GROUPS = [
  ["Position and motion", ["ShipNorth", "ShipEast", "ShipDown", "ShipNorthRate", "ShipEastRate",
    "ShipDownRate", "Alpha", "Beta", "Gamma", "Pitch", "Roll", "Yaw", "Mach", "KIAS", "VT", "GS",
    "WindOffset"]],
  ["Engine and fuel", ["NozzlePos", "NozzlePos2", "RPM", "RPM2", "FTIT", "FTIT2", "OilPressure",
    "OilPressure2", "InternalFuel", "ExternalFuel", "FuelFlow", "EPUFuel", "FWDFuel", "AFTFuel",
    "Total"]],
  ["Gear, brakes, trim, countermeasures", ["GearPos", "NoseGearPos", "LeftGearPos",
    "RightGearPos", "SpeedBrake", "TrimPitch", "TrimRoll", "TrimYaw", "ChaffCount",
    "FlareCount"]],
  ["Navigation", ["AdiIlsHorPos", "AdiIlsVerPos", "CourseState", "HeadingState", "TotalStates",
    "CourseDeviation", "DesiredCourse", "DistanceToBeacon", "BearingToBeacon", "CurrentHeading",
    "DesiredHeading", "DeviationLimit", "HalfDeviationLimit", "LocalizerCourse", "AirBaseX",
    "AirBaseY", "TotalValues", "UFCTChan", "AUXTChan"]],
  ["Head", ["HeadPitch", "HeadRoll", "HeadYaw"]],
  ["Lights and bits", ["LightBits", "LightBits2", "LightBits3", "HSIBits", "LightBitsSet",
    "LightBits2Set", "LightBits3Set", "HSISet", "VersionNum"]],
];
const BIT_FIELDS = new Set(["LightBits", "LightBits2", "LightBits3", "HSIBits", "LightBitsSet",
  "LightBits2Set", "LightBits3Set", "HSISet"]);
const RWR_ARRAYS = ["RWRObjectCode", "Bearing", "Lethality", "Selected", "MissileLaunch",
  "MissileActivity", "RWRObjectSpare"];
const TEXTS = ["DEDLines", "Invert", "PFLLines", "PFLInvert"];

const values = {};          // field name -> latest value from the stream
let fieldsByModel = {};     // model -> [{name, type, length}]
let currentModel = null;
let pending = {};           // fields received since the last repaint
let pendingCount = 0;
const cells = new Map();    // field name -> <td>
const plots = [];           // {field, times, data, chart, box}

// Counters the browser tests and the bench read.
const stats = { messages: 0, framesPainted: 0, frames: 0, lastMessageAt: 0, lastFrameAt: 0,
  longestFrameGapMs: 0 };
window.zavrixStats = stats;

const $ = (id) => document.getElementById(id);

// The shortest text that reads back to the same single-precision value.
function singleText(v) {
  if (typeof v === "string") return v;   // NaN(0x...), Infinity, -Infinity
  if (Object.is(v, -0)) return "-0";
  for (let p = 1; p <= 9; p++) {
    const s = v.toPrecision(p);
    if (Math.fround(Number(s)) === v) return String(Number(s));
  }
  return String(v);
}

function formatValue(name, type, v) {
  if (v === undefined) return "";
  if (type === "long") {
    return BIT_FIELDS.has(name) ? "0x" + (v >>> 0).toString(16).padStart(8, "0") : String(v);
  }
  if (type === "single") return singleText(v);
  return String(v);
}

function numeric(v) {
  return typeof v === "number" ? v : null;   // NaN and infinities leave a gap
}

// ---- value tables ------------------------------------------------------------------------

function buildGroups() {
  const fields = fieldsByModel[currentModel] || [];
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
      cells.set(name, v);
      v.textContent = formatValue(name, present.get(name).type, values[name]);
    }
    box.append(h, table);
    groups.append(box);
  };
  for (const [title, names] of GROUPS) addGroup(title, names);
  const rest = fields.map((f) => f.name).filter((n) => !placed.has(n) &&
    !RWR_ARRAYS.includes(n) && !TEXTS.includes(n) && n !== "RWRObjectCount");
  addGroup("Other", rest);
  buildRwrTable(present);
  fillPlotPicker(fields);
}

function buildRwrTable(present) {
  const box = document.createElement("div");
  box.className = "group";
  box.id = "rwrGroup";
  const h = document.createElement("h3");
  h.textContent = "RWR contacts";
  const table = document.createElement("table");
  table.className = "rwrTable";
  table.id = "rwrTable";
  box.append(h, table);
  $("groups").append(box);
}

function updateRwrTable() {
  const table = $("rwrTable");
  if (!table) return;
  const columns = RWR_ARRAYS.filter((n) => Array.isArray(values[n]));
  const count = rwrContactCount();
  let html = "<tr><th>#</th>" + columns.map((c) => "<th>" + c + "</th>").join("") + "</tr>";
  for (let i = 0; i < count; i++) {
    html += "<tr><td>" + i + "</td>" + columns.map((c) => "<td>" +
      (c === "RWRObjectCode" ? String(values[c][i]) : singleText(values[c][i])) + "</td>").join("") +
      "</tr>";
  }
  table.innerHTML = html;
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

// ---- character displays -------------------------------------------------------------------

// 130 bytes drawn as 5 lines of 26 characters; a byte set in the matching invert text (neither
// NUL nor a space) is drawn inverted.
function drawText(element, text, invert) {
  if (typeof text !== "string") return;
  let html = "";
  for (let row = 0; row < 5; row++) {
    let inInverse = false;
    for (let col = 0; col < 26; col++) {
      const i = row * 26 + col;
      const code = text.charCodeAt(i) || 0;
      const inv = invert ? invert.charCodeAt(i) || 0 : 0;
      const inverse = inv !== 0 && inv !== 32;
      if (inverse !== inInverse) {
        html += inverse ? '<span class="inv">' : "</span>";
        inInverse = inverse;
      }
      const printable = (code >= 32 && code < 127) || code >= 160;
      const ch = printable ? String.fromCharCode(code) : " ";
      html += ch === "<" ? "&lt;" : ch === "&" ? "&amp;" : ch === ">" ? "&gt;" : ch;
    }
    if (inInverse) html += "</span>";
    if (row < 4) html += "\n";
  }
  element.innerHTML = html;
}

// ---- RWR scope ----------------------------------------------------------------------------

function rwrContactCount() {
  const length = Array.isArray(values.Bearing) ? values.Bearing.length : 0;
  const count = typeof values.RWRObjectCount === "number" ? values.RWRObjectCount : 0;
  return Math.max(0, Math.min(count, length));
}

// Bearing in radians clockwise from the nose; the more lethal a contact, the nearer the centre.
function drawRwr() {
  const canvas = $("rwr");
  const g = canvas.getContext("2d");
  const size = canvas.width, c = size / 2, radius = c - 10;
  g.clearRect(0, 0, size, size);
  g.strokeStyle = "#2f6f2f";
  g.lineWidth = 1;
  for (const f of [1, 0.66, 0.33]) {
    g.beginPath(); g.arc(c, c, radius * f, 0, 2 * Math.PI); g.stroke();
  }
  g.beginPath(); g.moveTo(c, c - radius); g.lineTo(c, c + radius);
  g.moveTo(c - radius, c); g.lineTo(c + radius, c); g.stroke();
  const count = rwrContactCount();
  $("rwrCount").textContent = String(count);
  const flash = Math.floor(performance.now() / 250) % 2 === 0;
  g.font = "bold 13px 'Liberation Mono', monospace";
  g.textAlign = "center";
  g.textBaseline = "middle";
  for (let i = 0; i < count; i++) {
    const bearing = numeric(values.Bearing[i]) ?? 0;
    const lethality = Math.min(1, Math.max(0, numeric(values.Lethality?.[i]) ?? 0));
    const r = radius * (0.95 - 0.75 * lethality);
    const x = c + r * Math.sin(bearing), y = c - r * Math.cos(bearing);
    const launch = (numeric(values.MissileLaunch?.[i]) ?? 0) !== 0;
    const activity = (numeric(values.MissileActivity?.[i]) ?? 0) !== 0;
    const selected = (numeric(values.Selected?.[i]) ?? 0) !== 0;
    const colour = launch ? "#ff5050" : activity ? "#ffd24a" : "#9cff9c";
    g.fillStyle = colour;
    g.strokeStyle = colour;
    const code = values.RWRObjectCode ? String(values.RWRObjectCode[i]) : "?";
    g.fillText(code, x, y);
    if (selected) {
      g.beginPath();
      g.moveTo(x, y - 13); g.lineTo(x + 13, y); g.lineTo(x, y + 13); g.lineTo(x - 13, y);
      g.closePath(); g.stroke();
    }
    if (launch && flash) {
      g.beginPath(); g.arc(x, y, 16, 0, 2 * Math.PI); g.stroke();
    }
  }
}

// ---- plots --------------------------------------------------------------------------------

function addPlot(field) {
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
  plot.chart = new uPlot({
    width: Math.max(300, Math.min(560, box.clientWidth - 10)),
    height: 160,
    legend: { show: false },
    scales: { x: { time: true } },
    axes: [{ stroke: "#aab4c2", grid: { stroke: "#252b34" } },
           { stroke: "#aab4c2", grid: { stroke: "#252b34" }, size: 60 }],
    series: [{}, { stroke: "#6fb3ff", width: 1.5, spanGaps: false }],
  }, [[], []], area);
  remove.onclick = () => {
    plot.chart.destroy();
    box.remove();
    plots.splice(plots.indexOf(plot), 1);
  };
  plots.push(plot);
}

function samplePlots(now) {
  const cutoff = now - PLOT_SECONDS;
  for (const p of plots) {
    p.times.push(now);
    p.data.push(numeric(values[p.field]));
    let drop = 0;
    while (drop < p.times.length && p.times[drop] < cutoff) drop++;
    if (drop > 0) { p.times.splice(0, drop); p.data.splice(0, drop); }
    p.dirty = true;
  }
}

// ---- stream -------------------------------------------------------------------------------

function applyMessage(message) {
  if (message.model !== undefined && message.model !== currentModel) {
    currentModel = message.model;
    // A new layout: the record arrives whole with this message; forget the old one.
    for (const k of Object.keys(values)) delete values[k];
    pending.__rebuild = true;
  }
  Object.assign(values, message);
  Object.assign(pending, message);
  pendingCount++;
}

function repaint(now) {
  stats.frames++;
  if (stats.lastFrameAt) stats.longestFrameGapMs = Math.max(stats.longestFrameGapMs, now - stats.lastFrameAt);
  stats.lastFrameAt = now;
  if (pendingCount > 0) {
    stats.framesPainted++;
    const changed = pending;
    pending = {};
    pendingCount = 0;
    if (changed.__rebuild) buildGroups();
    if (changed.simActive !== undefined) showSimActive(values.simActive);
    if (changed.model !== undefined) $("model").textContent = values.model;
    const types = new Map((fieldsByModel[currentModel] || []).map((f) => [f.name, f.type]));
    for (const name of Object.keys(changed)) {
      const cell = cells.get(name);
      if (cell) cell.textContent = formatValue(name, types.get(name), values[name]);
    }
    if ("DEDLines" in changed || "Invert" in changed) drawText($("ded"), values.DEDLines, values.Invert);
    if ("PFLLines" in changed || "PFLInvert" in changed) drawText($("pfl"), values.PFLLines, values.PFLInvert);
    if (RWR_ARRAYS.some((n) => n in changed) || "RWRObjectCount" in changed) updateRwrTable();
  }
  drawRwr();
  for (const p of plots) {
    if (!p.dirty) continue;
    p.dirty = false;
    p.chart.setData([p.times, p.data]);
  }
  requestAnimationFrame(repaint);
}

function showSimActive(active) {
  const pill = $("simActive");
  pill.textContent = active ? "Falcon Active" : "Falcon Inactive";
  pill.className = "pill " + (active ? "on" : "off");
}

function connect() {
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  const socket = new WebSocket(scheme + "//" + location.host + "/api/stream");
  socket.onopen = () => { $("link").textContent = "live"; $("link").className = "pill ok"; };
  socket.onmessage = (event) => {
    stats.messages++;
    stats.lastMessageAt = performance.now();
    applyMessage(JSON.parse(event.data));
    samplePlots(Date.now() / 1000);
  };
  socket.onclose = () => {
    $("link").textContent = "disconnected, retrying";
    $("link").className = "pill down";
    setTimeout(connect, 1000);
  };
}

async function pollStatus() {
  try {
    const status = await (await fetch("api/status", { cache: "no-store" })).json();
    showSimActive(status.simActive);
    $("model").textContent = status.model;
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

async function start() {
  // The server may not be up yet when the page is reopened: keep asking.
  for (;;) {
    try {
      fieldsByModel = await (await fetch("api/fields")).json();
      break;
    } catch (e) {
      $("link").textContent = "no server, retrying";
      $("link").className = "pill down";
      await new Promise((resolve) => setTimeout(resolve, 1000));
    }
  }
  $("addPlot").onclick = () => addPlot($("plotField").value);
  fillPlotPicker(fieldsByModel.OF);
  addPlot("KIAS");
  connect();
  pollStatus();
  setInterval(pollStatus, 1000);
  setInterval(showRate, 1000);
  requestAnimationFrame(repaint);
}

start();
