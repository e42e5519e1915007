// The touch ICP's layout: which callback of the simulator's key file each key presses. The
// page's keys are fixed (the F-16's ICP: the keypad with its mode labels, COM1, COM2, IFF,
// LIST, A-A, A-G, RCL, ENTR, the DCS rocker and the increment rocker); icp.json, replaceable in
// the server's --web-root like lamps.json, binds them:
//
//   {"zavrixIcp": 1,
//    "keys": {"1": {"action": "SimICPTILS"}, "DCS_UP": {"action": "SimICPDEDUP"}, ...}}
//
// A key's "action" is a callback name (or key:MODS+KEY) or null for none; "label" (1 to 8
// characters) and "mode" (0 to 8) replace what the key shows; "hold": true makes the key hold
// its action down while touched instead of pressing it once. A key the file leaves out has no
// action. The functions here are pure, for the unit tests; icp.js does the page.

// id, label, mode label, where it sits: "pad" (the 4 x 5 keypad), "dcs" (the DCS rocker), "inc"
// (the increment rocker).
export const ICP_KEYS = [
  ["COM1", "COM1", "", "pad"], ["COM2", "COM2", "", "pad"], ["IFF", "IFF", "", "pad"],
  ["LIST", "LIST", "", "pad"], ["AA", "A-A", "", "pad"],
  ["1", "1", "T-ILS", "pad"], ["2", "2", "ALOW", "pad"], ["3", "3", "", "pad"],
  ["RCL", "RCL", "", "pad"], ["AG", "A-G", "", "pad"],
  ["4", "4", "STPT", "pad"], ["5", "5", "CRUS", "pad"], ["6", "6", "TIME", "pad"],
  ["ENTR", "ENTR", "", "pad"], ["7", "7", "MARK", "pad"],
  ["8", "8", "FIX", "pad"], ["9", "9", "A-CAL", "pad"], ["0", "0", "M-SEL", "pad"],
  ["NEXT", "\u25b2", "NEXT", "inc"], ["PREV", "\u25bc", "PREV", "inc"],
  ["DCS_UP", "\u25b2", "UP", "dcs"], ["DCS_DOWN", "\u25bc", "DN", "dcs"],
  ["DCS_RTN", "RTN", "", "dcs"], ["DCS_SEQ", "SEQ", "", "dcs"],
].map(([id, label, mode, group]) => ({ id, label, mode, group }));

const IDS = new Set(ICP_KEYS.map((k) => k.id));
// Printable ASCII without blanks, as the server takes an action.
const ACTION = /^[\x21-\x7e]{1,128}$/;

// Checks an icp.json document; returns {id: {action, label, mode, hold}} for every key of the
// page (action null where the file binds none), or throws an Error saying what is wrong.
export function parseIcpLayout(document) {
  if (!document || document.zavrixIcp !== 1 || typeof document.keys !== "object" ||
      document.keys === null || Array.isArray(document.keys))
    throw new Error('not an ICP layout: it needs "zavrixIcp":1 and a "keys" object');
  const layout = {};
  for (const key of ICP_KEYS)
    layout[key.id] = { action: null, label: key.label, mode: key.mode, hold: false };
  for (const [id, entry] of Object.entries(document.keys)) {
    const where = 'key "' + id + '": ';
    if (!IDS.has(id)) throw new Error(where + "no such key; the keys are " + [...IDS].join(", "));
    if (typeof entry !== "object" || entry === null || Array.isArray(entry))
      throw new Error(where + "must be an object with an action");
    for (const member of Object.keys(entry)) {
      if (!["action", "label", "mode", "hold"].includes(member))
        throw new Error(where + 'unknown member "' + member + '"');
    }
    const action = entry.action ?? null;
    if (action !== null && (typeof action !== "string" || !ACTION.test(action)))
      throw new Error(where + "action must be a callback name (printable, no blanks) or null");
    if (entry.label !== undefined &&
        (typeof entry.label !== "string" || !entry.label.trim() || entry.label.length > 8))
      throw new Error(where + "label must be a text of 1 to 8 characters");
    if (entry.mode !== undefined && (typeof entry.mode !== "string" || entry.mode.length > 8))
      throw new Error(where + "mode must be a text of at most 8 characters");
    if (entry.hold !== undefined && typeof entry.hold !== "boolean")
      throw new Error(where + "hold must be true or false");
    layout[id] = {
      action,
      label: entry.label === undefined ? layout[id].label : entry.label.trim(),
      mode: entry.mode === undefined ? layout[id].mode : entry.mode,
      hold: entry.hold === true,
    };
  }
  return layout;
}

// Whether each key can be pressed, and why not: input, as GET /api/input/actions says it
// ({enabled, reason, actions}, actions null when the server does not know what is bound),
// against the layout. Returns {id: {enabled, reason}}; reason is null for an enabled key.
export function keyStates(layout, input) {
  const states = {};
  const bound = input && input.enabled && Array.isArray(input.actions)
    ? new Set(input.actions) : null;
  for (const key of ICP_KEYS) {
    const action = layout[key.id] ? layout[key.id].action : null;
    let reason = null;
    if (!input || !input.enabled) reason = (input && input.reason) || "input is off";
    else if (action === null) reason = "icp.json gives this key no action";
    else if (bound && !bound.has(action) && !action.startsWith("key:"))
      reason = action + " is not bound in the key file";
    states[key.id] = { enabled: reason === null, reason };
  }
  return states;
}
