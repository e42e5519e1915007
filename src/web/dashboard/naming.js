// Names the user gives: lamps (bits of LightBits, LightBits2, LightBits3, HSIBits) and RWR
// codes. Kept in this browser (localStorage); a file of the same form in the server's
// --web-root (lamps.json, rwr-names.json) is the starting point a group shares.
//
// lamps.json:      {"zavrixLamps":1,"lamps":[{"field":"LightBits","bit":0,
//                   "name":"MASTER CAUTION","colour":"#ffb000"},...]}
// rwr-names.json:  {"zavrixRwrNames":1,"names":{"3":"SA-6","13":"F-16"}}
//
// The parsers and the documents are pure; only the load, save and download functions touch the
// browser (localStorage, fetch, the page), when called.

export const LAMP_FIELDS = ["LightBits", "LightBits2", "LightBits3", "HSIBits"];
const LAMP_KEY = "zavrix.lamps";
const RWR_KEY = "zavrix.rwrNames";
const COLOUR = /^#[0-9a-fA-F]{6}$/;

// Checks a lamps document; returns the list of lamps, or throws an Error saying what is wrong.
export function parseLamps(document) {
  if (!document || document.zavrixLamps !== 1 || !Array.isArray(document.lamps))
    throw new Error('not a lamps file: it needs "zavrixLamps":1 and a "lamps" list');
  const seen = new Set();
  return document.lamps.map((lamp, i) => {
    const where = "lamp " + (i + 1) + ": ";
    if (typeof lamp !== "object" || lamp === null || Array.isArray(lamp))
      throw new Error(where + "must be an object with field, bit, name and colour");
    if (!LAMP_FIELDS.includes(lamp.field))
      throw new Error(where + "field must be one of " + LAMP_FIELDS.join(", "));
    if (!Number.isInteger(lamp.bit) || lamp.bit < 0 || lamp.bit > 31)
      throw new Error(where + "bit must be a whole number from 0 to 31");
    if (typeof lamp.name !== "string" || !lamp.name.trim() || lamp.name.length > 40)
      throw new Error(where + "name must be a text of 1 to 40 characters");
    const colour = lamp.colour ?? "#ffb000";
    if (!COLOUR.test(colour)) throw new Error(where + "colour must be #rrggbb");
    const key = lamp.field + "/" + lamp.bit;
    if (seen.has(key)) throw new Error(where + key + " is named twice");
    seen.add(key);
    return { field: lamp.field, bit: lamp.bit, name: lamp.name.trim(), colour: colour.toLowerCase() };
  });
}
export function lampsDocument(lamps) {
  return { zavrixLamps: 1, lamps: lamps.map((l) => ({ field: l.field, bit: l.bit, name: l.name, colour: l.colour })) };
}

export function parseRwrNames(document) {
  if (!document || document.zavrixRwrNames !== 1 || typeof document.names !== "object" ||
      document.names === null || Array.isArray(document.names))
    throw new Error('not an RWR names file: it needs "zavrixRwrNames":1 and a "names" object');
  const names = {};
  for (const [code, name] of Object.entries(document.names)) {
    if (!/^-?\d+$/.test(code)) throw new Error('code "' + code + '" is not a whole number');
    if (typeof name !== "string" || !name.trim() || name.length > 12)
      throw new Error("the name of code " + code + " must be a text of 1 to 12 characters");
    names[code] = name.trim();
  }
  return names;
}
export function rwrNamesDocument(names) {
  return { zavrixRwrNames: 1, names: Object.assign({}, names) };
}

function stored(key, parse) {
  try {
    const text = localStorage.getItem(key);
    return text === null ? null : parse(JSON.parse(text));
  } catch (e) {
    return null;
  }
}
async function shared(path, parse) {
  try {
    const reply = await fetch(path, { cache: "no-store" });
    return reply.ok ? parse(await reply.json()) : null;
  } catch (e) {
    return null;
  }
}

// The user's own names, else the shared file's, else none.
export async function loadLamps() {
  return stored(LAMP_KEY, parseLamps) ?? (await shared("lamps.json", parseLamps)) ?? [];
}
export function saveLamps(lamps) {
  localStorage.setItem(LAMP_KEY, JSON.stringify(lampsDocument(lamps)));
}
export async function loadRwrNames() {
  return stored(RWR_KEY, parseRwrNames) ?? (await shared("rwr-names.json", parseRwrNames)) ?? {};
}
export function saveRwrNames(names) {
  localStorage.setItem(RWR_KEY, JSON.stringify(rwrNamesDocument(names)));
}

// Offers a document as a file to save.
export function download(fileName, contents) {
  const blob = new Blob([JSON.stringify(contents, null, 1) + "\n"], { type: "application/json" });
  const a = document.createElement("a");
  a.href = URL.createObjectURL(blob);
  a.download = fileName;
  a.click();
  setTimeout(() => URL.revokeObjectURL(a.href), 1000);
}
