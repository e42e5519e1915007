// What the recordings page shows of the recorder's flights, as text and as plot data. Pure: Node
// tests load it as it is.

// At most this many values per field in one answer (the server's bound too).
export const MAX_POINTS = 5000;

// How many points to ask for a plot this many pixels wide: two a pixel, from 200 to
// MAX_POINTS, so a line drawn from them loses nothing a pixel could show.
export function pointsFor(widthPx) {
  const wanted = Math.round(2 * (Number(widthPx) || 0));
  return Math.min(MAX_POINTS, Math.max(200, wanted));
}

// Seconds since the flight began as the flight's clock: "0:07", "12:05", "1:02:03";
// decimals > 0 adds tenths, hundredths, ... ("0:07.25"). Negative times keep their sign.
export function clockText(seconds, decimals = 0) {
  if (!Number.isFinite(seconds)) return "";
  const scale = 10 ** decimals;
  let total = Math.round(Math.abs(seconds) * scale);
  const fraction = total % scale;
  total = (total - fraction) / scale;
  const s = total % 60, m = Math.floor(total / 60) % 60, h = Math.floor(total / 3600);
  const two = (n) => String(n).padStart(2, "0");
  let text = h > 0 ? h + ":" + two(m) + ":" + two(s) : m + ":" + two(s);
  if (decimals > 0) text += "." + String(fraction).padStart(decimals, "0");
  return (seconds < 0 && (total > 0 || fraction > 0) ? "-" : "") + text;
}

// The decimals a time needs on a span this long (seconds): a flight of a few seconds still
// shows its ticks apart.
export function clockDecimals(spanSeconds) {
  return spanSeconds < 2 ? 2 : spanSeconds < 20 ? 1 : 0;
}

// A file's size: "812 B", "12.5 KiB", "29.0 MiB", "1.2 GiB".
export function sizeText(bytes) {
  const units = ["B", "KiB", "MiB", "GiB", "TiB"];
  let value = Number(bytes);
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) { value /= 1024; unit++; }
  return unit === 0 ? value + " B" : value.toFixed(1) + " " + units[unit];
}

// The flight's start (microseconds since 1970 UTC) in this screen's local time:
// "2027-01-03 08:55:14"; "unknown" when the file's header could not be read.
export function startText(startUs) {
  if (typeof startUs !== "number" || !Number.isFinite(startUs)) return "unknown";
  const d = new Date(Math.floor(startUs / 1000));
  const two = (n) => String(n).padStart(2, "0");
  return d.getFullYear() + "-" + two(d.getMonth() + 1) + "-" + two(d.getDate()) + " " +
    two(d.getHours()) + ":" + two(d.getMinutes()) + ":" + two(d.getSeconds());
}

// The damage column: "none", or the count and the first place: "2: chunk at byte 4096: ...".
export function damageText(entry) {
  const count = entry.damageCount || 0;
  if (!count) return "none";
  return count + ": " + (entry.damage && entry.damage.length ? entry.damage[0] : "");
}

// The fields a plot can show for a recording of these models: the singles and longs of each
// model's layout (/api/fields), in the layout's order, the first model's first.
export function plotFields(fieldsByModel, models) {
  const names = [];
  const seen = new Set();
  for (const model of models || []) {
    for (const field of fieldsByModel[model] || []) {
      if ((field.type === "single" || field.type === "long") && !seen.has(field.name)) {
        seen.add(field.name);
        names.push(field.name);
      }
    }
  }
  return names;
}

// A value as uPlot draws it: the number, or null (a gap) where the layout lacks the field or
// the value is no finite number (the strings "NaN(0x...)", "Infinity", "-Infinity").
export function plotValue(v) {
  return typeof v === "number" && Number.isFinite(v) ? v : null;
}

// uPlot's data for one field of an answer of /api/recordings/NAME: [times in seconds, values].
export function seriesData(answer, field) {
  const times = (answer.t || []).map(Number);
  const values = (answer[field] || []).map(plotValue);
  return [times, values];
}

// The area a replay goes to unless another is typed: never the simulator's own.
export const DEFAULT_REPLAY_AREA = "FalconSharedMemoryArea-replay";

// The body of POST /api/replay from the page's controls: the speed typed as a number (the
// server refuses what is out of its range and says why).
export function replayRequest(name, area, speedText, loop) {
  const text = String(speedText ?? "").trim();
  const speed = text === "" ? 1 : Number(text);
  return { recording: name, area: String(area || "").trim() || DEFAULT_REPLAY_AREA,
    speed: Number.isFinite(speed) ? speed : text, loop: !!loop };
}

// A replay's state (GET /api/replay) in words.
export function replayText(state) {
  if (!state) return "";
  if (!state.enabled) return state.reason || "replaying from the web is off";
  const what = state.recording + " into " + state.area;
  const pace = (state.speed !== 1 ? " at " + state.speed + "×" : "") + (state.loop ? ", looping" : "");
  const clock = (s) => clockText(s, clockDecimals(state.duration ?? s));
  const where = typeof state.position === "number"
    ? " " + clock(state.position) +
      (typeof state.duration === "number" ? " of " + clock(state.duration) +
        " (" + Math.round(100 * (state.progress || 0)) + " %)" : "")
    : "";
  switch (state.state) {
    case "idle": return "No replay is running.";
    case "running": return "Replaying " + what + pace + ":" + where;
    case "stopping": return "Stopping the replay of " + what + "…";
    case "stopped": return "Stopped the replay of " + what + " at" + where + ".";
    case "ended": return "Replayed " + what + " to the end.";
    case "failed": return "The replay of " + what + " failed: " + (state.message || "no reason given");
    default: return state.state;
  }
}
