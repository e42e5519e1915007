// The dashboard's instruments, drawn on canvases from the record's values. Every instrument
// writes what it drew into window.zavrixDrawn[its name] (and its canvas's data-* attributes),
// so that a test, or a cockpit builder's script, reads back the state on screen.
//
// Units the server never converts: Pitch, Roll, Yaw and Gamma are radians; -ShipDown is the
// altitude in feet and -ShipDownRate the climb rate in feet per second; KIAS is knots; fuel is
// pounds and FuelFlow pounds per hour; headings, courses, bearings, CourseDeviation and
// DeviationLimit are degrees; AdiIlsHorPos and AdiIlsVerPos are drawn as -1..+1 of the bars'
// travel (clamped).

import { convert, LB_TO_KG } from "./units.js";
import { heading3 } from "./format.js";

const num = (v) => (typeof v === "number" && Number.isFinite(v) ? v : null);
const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v));
const DEG = 180 / Math.PI;
const drawn = (globalThis.zavrixDrawn = globalThis.zavrixDrawn || {});

// ---- canvas sizing ----------------------------------------------------------------------

// The canvases' CSS sizes, kept by a ResizeObserver: reading clientWidth while drawing would
// force a layout after every text the page changed since the last one, several per update.
const cssSizes = new WeakMap();
let resized = null;
let observer = null;   // made with the first canvas drawn
function sizesChanged(entries) {
  let changed = false;
  for (const entry of entries) {
    const old = cssSizes.get(entry.target);
    const size = [entry.contentRect.width, entry.contentRect.height];
    cssSizes.set(entry.target, size);
    changed = changed || !old || old[0] !== size[0] || old[1] !== size[1];
  }
  if (changed && resized) resized();
}
function cssSize(canvas) {
  let size = cssSizes.get(canvas);
  if (!size) {
    size = [canvas.clientWidth, canvas.clientHeight];
    cssSizes.set(canvas, size);
    observer ??= new ResizeObserver(sizesChanged);
    observer.observe(canvas);
  }
  return size;
}

// Called after a canvas changed size (a turned tablet, a resized window): redraw then.
export function onResize(callback) {
  resized = callback;
}

// Keeps the canvas's pixels at its CSS size times the screen's pixel ratio.
function fit(canvas) {
  const ratio = globalThis.devicePixelRatio || 1;
  const [cssW, cssH] = cssSize(canvas);
  const w = Math.max(1, Math.round(cssW * ratio));
  const h = Math.max(1, Math.round(cssH * ratio));
  if (canvas.width !== w || canvas.height !== h) { canvas.width = w; canvas.height = h; }
  return { g: canvas.getContext("2d"), w, h, ratio };
}
function expose(name, canvas, state) {
  drawn[name] = state;
  for (const [k, v] of Object.entries(state)) {
    canvas.dataset[k] = typeof v === "number" ? String(Math.round(v * 1000) / 1000) : String(v);
  }
}

// ---- attitude indicator with ILS bars ---------------------------------------------------

const SKY = "#2f7fd0", GROUND = "#8a5a2b";
// Degrees of pitch per indicator height: the ladder shows +-25 deg.
const ADI_SPAN_DEG = 50;
function drawAdi(canvas, values) {
  const { g, w, h, ratio } = fit(canvas);
  const size = Math.min(w, h), cx = w / 2, cy = h / 2;
  const pitch = num(values.Pitch) ?? 0, roll = num(values.Roll) ?? 0;
  const pxPerDeg = size / ADI_SPAN_DEG;
  const pitchDeg = pitch * DEG;
  g.save();
  g.translate(cx, cy);
  g.rotate(-roll);
  const far = Math.hypot(w, h);
  const horizonY = pitchDeg * pxPerDeg;
  g.fillStyle = SKY;
  g.fillRect(-far, -far * 2 + horizonY, far * 2, far * 2);
  g.fillStyle = GROUND;
  g.fillRect(-far, horizonY, far * 2, far * 2);
  g.strokeStyle = "#ffffff";
  g.fillStyle = "#ffffff";
  g.lineWidth = Math.max(1, 2 * ratio);
  g.beginPath(); g.moveTo(-far, horizonY); g.lineTo(far, horizonY); g.stroke();
  g.font = Math.round(size * 0.045) + "px 'Liberation Sans', sans-serif";
  g.textBaseline = "middle";
  g.lineWidth = Math.max(1, ratio);
  for (let d = -90; d <= 90; d += 5) {
    if (d === 0 || Math.abs(d - pitchDeg) > 30) continue;
    const y = horizonY - d * pxPerDeg;
    const half = size * (d % 10 === 0 ? 0.12 : 0.06);
    g.beginPath(); g.moveTo(-half, y); g.lineTo(half, y); g.stroke();
    if (d % 10 === 0) g.fillText(String(Math.abs(d)), half + 4 * ratio, y);
  }
  g.restore();
  // Roll scale and pointer, fixed at the top.
  g.save();
  g.translate(cx, cy);
  g.strokeStyle = "#ffffff";
  g.lineWidth = Math.max(1, 2 * ratio);
  const r = size * 0.44;
  for (const d of [-60, -45, -30, -20, -10, 0, 10, 20, 30, 45, 60]) {
    const a = d / DEG;
    const len = d % 30 === 0 ? size * 0.05 : size * 0.03;
    g.beginPath();
    g.moveTo(r * Math.sin(a), -r * Math.cos(a));
    g.lineTo((r - len) * Math.sin(a), -(r - len) * Math.cos(a));
    g.stroke();
  }
  g.rotate(-roll);
  g.fillStyle = "#ffd24a";
  g.beginPath();
  g.moveTo(0, -r + size * 0.005);
  g.lineTo(-size * 0.025, -r + size * 0.05);
  g.lineTo(size * 0.025, -r + size * 0.05);
  g.closePath(); g.fill();
  g.restore();
  // The aircraft symbol.
  g.strokeStyle = "#ffd24a";
  g.lineWidth = Math.max(2, 3 * ratio);
  g.beginPath();
  g.moveTo(cx - size * 0.2, cy); g.lineTo(cx - size * 0.07, cy);
  g.lineTo(cx - size * 0.035, cy + size * 0.03); g.lineTo(cx, cy);
  g.lineTo(cx + size * 0.035, cy + size * 0.03); g.lineTo(cx + size * 0.07, cy);
  g.lineTo(cx + size * 0.2, cy);
  g.stroke();
  // ILS bars: the localizer bar moves sideways, the glide slope bar up and down.
  const ilsH = clamp(num(values.AdiIlsHorPos) ?? 0, -1, 1);
  const ilsV = clamp(num(values.AdiIlsVerPos) ?? 0, -1, 1);
  const travel = size * 0.2;
  g.strokeStyle = "#ff5cf0";
  g.lineWidth = Math.max(2, 2.5 * ratio);
  g.beginPath();
  g.moveTo(cx + ilsH * travel, cy - size * 0.22); g.lineTo(cx + ilsH * travel, cy + size * 0.22);
  g.moveTo(cx - size * 0.22, cy - ilsV * travel); g.lineTo(cx + size * 0.22, cy - ilsV * travel);
  g.stroke();
  let rollDeg = ((roll * DEG) % 360 + 540) % 360 - 180;
  expose("adi", canvas, {
    pitchDeg, rollDeg, pxPerDeg: pxPerDeg / ratio, ilsH, ilsV,
    skyAbove: Math.abs(rollDeg) <= 90,
  });
}

// ---- HSI --------------------------------------------------------------------------------

// flags: the HSIBits the user named ({bit, name, colour}); the set ones show on the
// instrument as labels in its corners.
function drawHsi(canvas, values, units, flags) {
  const { g, w, h, ratio } = fit(canvas);
  const size = Math.min(w, h), cx = w / 2, cy = h / 2, r = size * 0.42;
  const heading = num(values.CurrentHeading) ?? 0;
  const course = num(values.DesiredCourse) ?? 0;
  const deviation = num(values.CourseDeviation) ?? 0;
  const limit = num(values.DeviationLimit) || 10;
  const bearing = num(values.BearingToBeacon);
  const distance = num(values.DistanceToBeacon);
  g.fillStyle = "#0b0f14";
  g.fillRect(0, 0, w, h);
  g.save();
  g.translate(cx, cy);
  g.rotate(-heading / DEG);
  g.strokeStyle = "#ffffff";
  g.fillStyle = "#ffffff";
  g.lineWidth = Math.max(1, ratio);
  g.font = Math.round(size * 0.05) + "px 'Liberation Sans', sans-serif";
  g.textAlign = "center";
  g.textBaseline = "middle";
  for (let d = 0; d < 360; d += 5) {
    const len = d % 30 === 0 ? size * 0.05 : d % 10 === 0 ? size * 0.035 : size * 0.02;
    g.save();
    g.rotate(d / DEG);
    g.beginPath(); g.moveTo(0, -r); g.lineTo(0, -r + len); g.stroke();
    if (d % 30 === 0) {
      const label = { 0: "N", 90: "E", 180: "S", 270: "W" }[d] ?? String(d / 10);
      g.fillText(label, 0, -r + size * 0.09);
    }
    g.restore();
  }
  // Bearing pointer to the beacon.
  if (bearing !== null) {
    g.save();
    g.rotate(bearing / DEG);
    g.fillStyle = "#6fd3ff";
    g.beginPath();
    g.moveTo(0, -r - size * 0.005); g.lineTo(-size * 0.025, -r + size * 0.04);
    g.lineTo(size * 0.025, -r + size * 0.04); g.closePath(); g.fill();
    g.restore();
  }
  // Course arrow and deviation bar (full deflection at DeviationLimit: two dots).
  const cdi = clamp(deviation / limit, -1, 1);
  const dot = size * 0.09;
  g.rotate(course / DEG);
  g.strokeStyle = "#ffd24a";
  g.fillStyle = "#ffd24a";
  g.lineWidth = Math.max(2, 3 * ratio);
  g.beginPath();
  g.moveTo(0, -r * 0.85); g.lineTo(0, -r * 0.4);
  g.moveTo(0, r * 0.4); g.lineTo(0, r * 0.85);
  g.stroke();
  g.beginPath();
  g.moveTo(0, -r * 0.9); g.lineTo(-size * 0.03, -r * 0.78); g.lineTo(size * 0.03, -r * 0.78);
  g.closePath(); g.fill();
  g.strokeStyle = "#ffffff";
  g.lineWidth = Math.max(1, ratio);
  for (const k of [-2, -1, 1, 2]) {
    g.beginPath(); g.arc(k * dot, 0, size * 0.012, 0, 2 * Math.PI); g.stroke();
  }
  g.strokeStyle = "#ffd24a";
  g.lineWidth = Math.max(2, 3 * ratio);
  g.beginPath(); g.moveTo(cdi * 2 * dot, -r * 0.38); g.lineTo(cdi * 2 * dot, r * 0.38); g.stroke();
  g.restore();
  // Lubber line, ownship, heading and distance boxes.
  g.fillStyle = "#ffffff";
  g.beginPath();
  g.moveTo(cx, cy - r + size * 0.005); g.lineTo(cx - size * 0.02, cy - r - size * 0.03);
  g.lineTo(cx + size * 0.02, cy - r - size * 0.03); g.closePath(); g.fill();
  g.strokeStyle = "#ffd24a";
  g.lineWidth = Math.max(2, 2 * ratio);
  g.beginPath();
  g.moveTo(cx, cy - size * 0.04); g.lineTo(cx, cy + size * 0.05);
  g.moveTo(cx - size * 0.04, cy); g.lineTo(cx + size * 0.04, cy);
  g.stroke();
  const headingText = heading3(heading);
  g.font = "bold " + Math.round(size * 0.06) + "px 'Liberation Mono', monospace";
  g.textAlign = "center";
  g.textBaseline = "top";
  g.fillStyle = "#ffffff";
  const headingTop = Math.max(0, cy - r - size * 0.1);
  g.fillText(headingText, cx, headingTop);
  const headingWidth = g.measureText(headingText).width;
  g.textAlign = "left";
  g.font = Math.round(size * 0.045) + "px 'Liberation Mono', monospace";
  g.fillText("CRS " + heading3(course), size * 0.02 + (w - size) / 2, cy + r - size * 0.02);
  if (distance !== null) {
    g.textAlign = "right";
    g.fillText(distance.toFixed(1) + " NM", (w + size) / 2 - size * 0.02, cy + r - size * 0.02);
  }
  const bits = num(values.HSIBits) ?? 0;
  const shown = (flags || []).filter((f) => ((bits >>> f.bit) & 1) === 1);
  g.font = "bold " + Math.round(size * 0.045) + "px 'Liberation Sans', sans-serif";
  g.textBaseline = "top";
  shown.forEach((flag, i) => {
    g.fillStyle = flag.colour;
    g.textAlign = i % 2 === 0 ? "left" : "right";
    const x = i % 2 === 0 ? (w - size) / 2 + size * 0.02 : (w + size) / 2 - size * 0.02;
    g.fillText(flag.name, x, size * 0.02 + Math.floor(i / 2) * size * 0.055);
  });
  expose("hsi", canvas, {
    heading, headingText, course, courseText: heading3(course), cdi,
    bearing: bearing ?? "none", distance: distance ?? "none",
    flags: shown.map((f) => f.name).join("|"),
    // Where the heading readout is, in CSS px from the canvas's top left: left, top,
    // right, bottom; and the height the canvas was drawn at.
    headingBox: [cx - headingWidth / 2, headingTop, cx + headingWidth / 2,
      headingTop + size * 0.06].map((v) => Math.round(v / ratio)).join(","),
    drawnHeight: h / ratio,
  });
}

// ---- tapes ------------------------------------------------------------------------------

// unitsPerCssPx: how much of the value one CSS pixel of the tape stands for.
function drawTape(canvas, name, value, step, unitsPerCssPx, caption, sub) {
  const { g, w, h, ratio } = fit(canvas);
  const unitsPerPx = unitsPerCssPx / ratio;
  g.fillStyle = "#0b0f14";
  g.fillRect(0, 0, w, h);
  const cy = h / 2;
  g.strokeStyle = "#aab4c2";
  g.fillStyle = "#d8dde4";
  g.lineWidth = Math.max(1, ratio);
  g.font = Math.round(12 * ratio) + "px 'Liberation Mono', monospace";
  g.textBaseline = "middle";
  g.textAlign = "right";
  if (value !== null) {
    const span = (h / 2) * unitsPerPx;
    for (let v = Math.floor((value - span) / step) * step; v <= value + span; v += step) {
      const y = cy - (v - value) / unitsPerPx;
      g.beginPath(); g.moveTo(w - 10 * ratio, y); g.lineTo(w, y); g.stroke();
      g.fillText(String(Math.round(v)), w - 14 * ratio, y);
    }
  }
  g.fillStyle = "#050805";
  g.strokeStyle = "#ffd24a";
  g.fillRect(2 * ratio, cy - 12 * ratio, w - 4 * ratio, 24 * ratio);
  g.strokeRect(2 * ratio, cy - 12 * ratio, w - 4 * ratio, 24 * ratio);
  g.fillStyle = "#9cff9c";
  g.textAlign = "center";
  g.font = "bold " + Math.round(14 * ratio) + "px 'Liberation Mono', monospace";
  const shown = value === null ? "---" : String(Math.round(value));
  g.fillText(shown, w / 2, cy);
  g.fillStyle = "#aab4c2";
  g.font = Math.round(11 * ratio) + "px 'Liberation Sans', sans-serif";
  g.textBaseline = "top";
  g.fillText(caption, w / 2, 2 * ratio);
  if (sub) { g.textBaseline = "bottom"; g.fillText(sub, w / 2, h - 2 * ratio); }
  expose(name, canvas, { shown, caption, sub: sub || "" });
}

function drawSpeed(canvas, values, units) {
  const c = convert("KIAS", values.KIAS, units);
  const mach = num(values.Mach);
  drawTape(canvas, "speed", c ? c[0] : null, units.speed === "kmh" ? 20 : 10,
    units.speed === "kmh" ? 1 : 0.5, c ? c[1] : "kt", mach === null ? "" : "M " + mach.toFixed(2));
}
function drawAltitude(canvas, values, units) {
  const c = convert("ShipDown", values.ShipDown, units);
  const climb = convert("ShipDownRate", values.ShipDownRate, units);
  drawTape(canvas, "altitude", c ? c[0] : null, units.altitude === "m" ? 20 : 100,
    units.altitude === "m" ? 0.5 : 2, units.altitude === "m" ? "m" : "ft",
    climb ? (climb[0] >= 0 ? "+" : "") + Math.round(climb[0]) + (units.altitude === "m" ? " m/s" : " fpm") : "");
}

// ---- gauges: a row of labelled bars -----------------------------------------------------

// rows: [label, value (number|null), min, max, text]
function drawBars(canvas, name, rows) {
  const { g, w, h, ratio } = fit(canvas);
  g.fillStyle = "#0b0f14";
  g.fillRect(0, 0, w, h);
  const rowH = h / rows.length;
  const pad = 4 * ratio;
  // The labels ("FLOW kg/h") and texts take what they need, the bar the rest; on a narrow
  // card the type shrinks until both fit, down to 9 CSS px.
  let font = Math.round(Math.min(rowH * 0.45, 13 * ratio));
  let labelW, textW;
  const measure = () => {
    g.font = font + "px 'Liberation Sans', sans-serif";
    labelW = Math.max(...rows.map((r) => g.measureText(r[0]).width));
    g.font = font + "px 'Liberation Mono', monospace";
    textW = Math.max(...rows.map((r) => g.measureText(r[4]).width));
  };
  measure();
  while (font > 9 * ratio && labelW + textW + 4 * pad > w * 0.75) { font--; measure(); }
  const barX = Math.max(w * 0.3, labelW + 2 * pad);
  const barW = Math.max(0, w - barX - Math.max(w * 0.3, textW + 2 * pad));
  g.textBaseline = "middle";
  const state = { fontPx: font / ratio, fits: labelW + textW + 4 * pad <= w };
  rows.forEach(([label, value, min, max, text], i) => {
    const y = i * rowH + rowH / 2;
    g.font = font + "px 'Liberation Sans', sans-serif";
    g.fillStyle = "#aab4c2";
    g.textAlign = "left";
    g.fillText(label, pad, y);
    g.fillStyle = "#222831";
    g.fillRect(barX, y - rowH * 0.2, barW, rowH * 0.4);
    if (value !== null) {
      const f = clamp((value - min) / (max - min), 0, 1);
      g.fillStyle = "#6fb3ff";
      g.fillRect(barX, y - rowH * 0.2, barW * f, rowH * 0.4);
    }
    g.fillStyle = "#d8dde4";
    g.textAlign = "right";
    g.font = font + "px 'Liberation Mono', monospace";
    g.fillText(text, w - pad, y);
    state[label.replace(/[^A-Za-z0-9]/g, "")] = text;
  });
  expose(name, canvas, state);
}
const fixed = (v, d) => (v === null ? "---" : v.toFixed(d));

function drawAoaG(canvas, values) {
  const alpha = num(values.Alpha), gs = num(values.GS);
  drawBars(canvas, "aoaG", [
    ["AoA °", alpha, -5, 30, fixed(alpha, 1)],
    ["G", gs, -3, 9, fixed(gs, 2)],
  ]);
}
function drawEngine(canvas, values) {
  const rows = [];
  const two = values.RPM2 !== undefined;
  // Twice the rows (BMS2's two engines) in twice the height: the type stays readable.
  canvas.classList.toggle("bars8", two);
  for (const [suffix, label] of two ? [["", " 1"], ["2", " 2"]] : [["", ""]]) {
    const rpm = num(values["RPM" + suffix]), ftit = num(values["FTIT" + suffix]);
    const noz = num(values["NozzlePos" + suffix]), oil = num(values["OilPressure" + suffix]);
    rows.push(["RPM" + label, rpm, 0, 110, fixed(rpm, 1)],
      ["FTIT" + label, ftit, 0, 12, fixed(ftit, 2)],
      ["NOZ" + label, noz, 0, 100, fixed(noz, 1)],
      ["OIL" + label, oil, 0, 100, fixed(oil, 1)]);
  }
  drawBars(canvas, "engine", rows);
}
function drawFuel(canvas, values, units) {
  const m = (f) => { const c = convert(f, values[f], units); return c ? c[0] : null; };
  const unit = units.mass === "kg" ? "kg" : "lb";
  const fwd = m("FWDFuel"), aft = m("AFTFuel"), total = m("Total"), flow = m("FuelFlow");
  const scale = units.mass === "kg" ? LB_TO_KG : 1;
  drawBars(canvas, "fuel", [
    ["FWD " + unit, fwd, 0, 4000 * scale, fixed(fwd, 0)],
    ["AFT " + unit, aft, 0, 4000 * scale, fixed(aft, 0)],
    ["TOTAL " + unit, total, 0, 12000 * scale, fixed(total, 0)],
    ["FLOW " + unit + "/h", flow, 0, 60000 * scale, fixed(flow, 0)],
  ]);
}
function drawGear(canvas, values) {
  const rows = [["Gear", "GearPos"], ["Nose", "NoseGearPos"], ["Left", "LeftGearPos"],
    ["Right", "RightGearPos"], ["Brake", "SpeedBrake"]];
  drawBars(canvas, "gear", rows.map(([label, field]) => {
    const v = num(values[field]);
    return [label, v, 0, 1, v === null ? "---" : Math.round(v * 100) + "%"];
  }));
}
function drawTrim(canvas, values) {
  const rows = [["Pitch", "TrimPitch"], ["Roll", "TrimRoll"], ["Yaw", "TrimYaw"]];
  drawBars(canvas, "trim", rows.map(([label, field]) => {
    const v = num(values[field]);
    return [label, v, -0.5, 0.5, fixed(v, 3)];
  }));
}
function drawCountermeasures(canvas, values) {
  const chaff = num(values.ChaffCount), flares = num(values.FlareCount);
  drawBars(canvas, "countermeasures", [
    ["Chaff", chaff, 0, 60, chaff === null ? "---" : String(Math.round(chaff))],
    ["Flares", flares, 0, 60, flares === null ? "---" : String(Math.round(flares))],
  ]);
}

// ---- character displays (DED, PFL) -------------------------------------------------------

// 130 bytes as 5 lines of 26 characters; a byte set in the invert text (neither NUL nor a
// space) is drawn inverted. A byte that is no printable Latin-1 character shows as a space.
function drawText(element, text, invert) {
  if (typeof text !== "string") return;
  const runs = [];   // [inverse, characters]: a text node or an inverted span each
  for (let row = 0; row < 5; row++) {
    for (let col = 0; col < 26; col++) {
      const i = row * 26 + col;
      const code = text.charCodeAt(i) || 0;
      const inv = invert ? invert.charCodeAt(i) || 0 : 0;
      const inverse = inv !== 0 && inv !== 32;
      const printable = (code >= 32 && code < 127) || code >= 160;
      const ch = printable ? String.fromCharCode(code) : " ";
      const last = runs[runs.length - 1];
      if (last && last[0] === inverse) last[1] += ch;
      else runs.push([inverse, ch]);
    }
    if (row < 4) {
      const last = runs[runs.length - 1];
      if (!last[0]) last[1] += "\n";
      else runs.push([false, "\n"]);
    }
  }
  element.replaceChildren(...runs.map(([inverse, characters]) => {
    if (!inverse) return characters;
    const span = document.createElement("span");
    span.className = "inv";
    span.textContent = characters;
    return span;
  }));
}

// ---- RWR scope ------------------------------------------------------------------------------

function rwrContactCount(values) {
  const length = Array.isArray(values.Bearing) ? values.Bearing.length : 0;
  const count = typeof values.RWRObjectCount === "number" ? values.RWRObjectCount : 0;
  return Math.max(0, Math.min(count, length));
}

// Bearing in radians clockwise from the nose; the more lethal, the nearer the centre.
// names: code -> short name the user gave (drawn instead of the number).
function drawRwr(canvas, values, names) {
  const { g, w, h, ratio } = fit(canvas);
  const size = Math.min(w, h), cx = w / 2, cy = h / 2, radius = size / 2 - 10 * ratio;
  g.clearRect(0, 0, w, h);
  g.strokeStyle = "#2f6f2f";
  g.lineWidth = Math.max(1, ratio);
  for (const f of [1, 0.66, 0.33]) {
    g.beginPath(); g.arc(cx, cy, radius * f, 0, 2 * Math.PI); g.stroke();
  }
  g.beginPath(); g.moveTo(cx, cy - radius); g.lineTo(cx, cy + radius);
  g.moveTo(cx - radius, cy); g.lineTo(cx + radius, cy); g.stroke();
  const count = rwrContactCount(values);
  const flash = Math.floor(performance.now() / 250) % 2 === 0;
  // Contact labels as large as a small scope allows: 7 % of it, at least 14 CSS px.
  const font = Math.round(Math.max(size * 0.07, 14 * ratio));
  g.font = "bold " + font + "px 'Liberation Mono', monospace";
  g.textAlign = "center";
  g.textBaseline = "middle";
  const contacts = [];
  for (let i = 0; i < count; i++) {
    const bearing = num(values.Bearing[i]) ?? 0;
    const lethality = clamp(num(values.Lethality?.[i]) ?? 0, 0, 1);
    const r = radius * (0.95 - 0.75 * lethality);
    const x = cx + r * Math.sin(bearing), y = cy - r * Math.cos(bearing);
    const launch = (num(values.MissileLaunch?.[i]) ?? 0) !== 0;
    const activity = (num(values.MissileActivity?.[i]) ?? 0) !== 0;
    const selected = (num(values.Selected?.[i]) ?? 0) !== 0;
    const colour = launch ? "#ff5050" : activity ? "#ffd24a" : "#9cff9c";
    g.fillStyle = colour;
    g.strokeStyle = colour;
    const code = values.RWRObjectCode ? String(values.RWRObjectCode[i]) : "?";
    const label = (names && names[code]) || code;
    g.fillText(label, x, y);
    const s = font;
    if (selected) {
      g.beginPath();
      g.moveTo(x, y - s); g.lineTo(x + s, y); g.lineTo(x, y + s); g.lineTo(x - s, y);
      g.closePath(); g.stroke();
    }
    if (launch && flash) { g.beginPath(); g.arc(x, y, s * 1.2, 0, 2 * Math.PI); g.stroke(); }
    contacts.push(label);
  }
  expose("rwr", canvas, { count, contacts: contacts.join(","), fontPx: font / ratio });
  return count;
}

// Which fields each canvas instrument reads: redrawn when one of them changes.
const FIELDS = {
  adi: ["Pitch", "Roll", "AdiIlsHorPos", "AdiIlsVerPos"],
  hsi: ["CurrentHeading", "DesiredCourse", "CourseDeviation", "DeviationLimit",
    "BearingToBeacon", "DistanceToBeacon", "HSIBits"],
  speed: ["KIAS", "Mach"],
  altitude: ["ShipDown", "ShipDownRate"],
  aoaG: ["Alpha", "GS"],
  engine: ["RPM", "FTIT", "NozzlePos", "OilPressure", "RPM2", "FTIT2", "NozzlePos2",
    "OilPressure2"],
  fuel: ["FWDFuel", "AFTFuel", "Total", "FuelFlow"],
  gear: ["GearPos", "NoseGearPos", "LeftGearPos", "RightGearPos", "SpeedBrake"],
  trim: ["TrimPitch", "TrimRoll", "TrimYaw"],
  countermeasures: ["ChaffCount", "FlareCount"],
};

export {
  FIELDS, drawAdi, drawHsi, drawSpeed, drawAltitude, drawAoaG, drawEngine, drawFuel, drawGear,
  drawTrim, drawCountermeasures, drawText, drawRwr, rwrContactCount,
};
