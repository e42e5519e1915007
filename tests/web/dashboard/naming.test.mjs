// The lamp and RWR name files: what is taken (trimmed, colours in lower case), what is refused
// and with which message, and that an exported document reads back the same.
import assert from "node:assert/strict";
import test from "node:test";

import { lampsDocument, parseLamps, parseRwrNames, rwrNamesDocument } from
  "../../../src/web/dashboard/naming.js";

const lampFile = (...lamps) => ({ zavrixLamps: 1, lamps });
const lamp = (fields) => Object.assign({ field: "LightBits", bit: 0, name: "MASTER CAUTION" },
  fields);

test("parseLamps: names trimmed, colours in lower case, amber by default", () => {
  assert.deepEqual(parseLamps(lampFile(
    lamp({ name: "  TF FAIL ", bit: 9, colour: "#FF4040" }),
    lamp({ field: "HSIBits", bit: 31, name: "Ünïcode OFF" }),
    lamp({ field: "LightBits3", bit: 0 }))), [
    { field: "LightBits", bit: 9, name: "TF FAIL", colour: "#ff4040" },
    { field: "HSIBits", bit: 31, name: "Ünïcode OFF", colour: "#ffb000" },
    { field: "LightBits3", bit: 0, name: "MASTER CAUTION", colour: "#ffb000" },
  ]);
  assert.deepEqual(parseLamps(lampFile()), []);
});

const NOT_A_FILE = /^not a lamps file: it needs "zavrixLamps":1 and a "lamps" list$/;
const REFUSED_LAMPS = [  // case, document, message
  ["nothing", null, NOT_A_FILE],
  ["another version", { zavrixLamps: 2, lamps: [] }, NOT_A_FILE],
  ["no list", { zavrixLamps: 1, lamps: {} }, NOT_A_FILE],
  ["a lamp that is no object", lampFile(null), /^lamp 1: must be an object/],
  ["a lamp that is a list", lampFile(lamp({}), ["LightBits", 0]), /^lamp 2: must be an object/],
  ["a field without lamps", lampFile(lamp({ field: "LightBits4" })),
    /^lamp 1: field must be one of LightBits, LightBits2, LightBits3, HSIBits$/],
  ["bit 32", lampFile(lamp({ bit: 32 })), /^lamp 1: bit must be a whole number from 0 to 31$/],
  ["bit -1", lampFile(lamp({ bit: -1 })), /bit must be/],
  ["bit 1.5", lampFile(lamp({ bit: 1.5 })), /bit must be/],
  ["bit as a text", lampFile(lamp({ bit: "3" })), /bit must be/],
  ["a blank name", lampFile(lamp({ name: "   " })),
    /^lamp 1: name must be a text of 1 to 40 characters$/],
  ["a name of 41", lampFile(lamp({ name: "x".repeat(41) })), /name must be/],
  ["a name that is a number", lampFile(lamp({ name: 5 })), /name must be/],
  ["a colour by name", lampFile(lamp({ colour: "red" })), /^lamp 1: colour must be #rrggbb$/],
  ["a short colour", lampFile(lamp({ colour: "#fff" })), /colour must be/],
  ["a bit named twice", lampFile(lamp({}), lamp({ name: "again" })),
    /^lamp 2: LightBits\/0 is named twice$/],
];
for (const [name, document, message] of REFUSED_LAMPS) {
  test("parseLamps refuses " + name, () => assert.throws(() => parseLamps(document), { message }));
}

test("lampsDocument: what is exported is imported the same", () => {
  const lamps = parseLamps(lampFile(lamp({ colour: "#00FF00" }),
    lamp({ field: "HSIBits", bit: 2 })));
  const exported = JSON.parse(JSON.stringify(lampsDocument(lamps)));
  assert.equal(exported.zavrixLamps, 1);
  assert.deepEqual(parseLamps(exported), lamps);
});

test("parseRwrNames: codes as whole numbers, names trimmed", () => {
  const names = { 3: " SA-6 ", "-1": "X", 13: "F-16" };
  assert.deepEqual(parseRwrNames({ zavrixRwrNames: 1, names }),
    { 3: "SA-6", "-1": "X", 13: "F-16" });
  assert.deepEqual(parseRwrNames({ zavrixRwrNames: 1, names: {} }), {});
});

const NOT_NAMES = /^not an RWR names file: it needs "zavrixRwrNames":1 and a "names" object$/;
const REFUSED_NAMES = [  // case, names (or the whole document), message
  ["nothing", null, NOT_NAMES],
  ["names as a list", { zavrixRwrNames: 1, names: ["SA-6"] }, NOT_NAMES],
  ["names missing", { zavrixRwrNames: 1, names: null }, NOT_NAMES],
  ["a code that is no number", { 3.5: "SA-6" }, /^code "3.5" is not a whole number$/],
  ["a name of 13", { 3: "x".repeat(13) },
    /^the name of code 3 must be a text of 1 to 12 characters$/],
  ["a blank name", { 3: " " }, /must be a text of 1 to 12/],
  ["a name that is a number", { 3: 6 }, /must be a text of 1 to 12/],
];
for (const [name, names, message] of REFUSED_NAMES) {
  const document = names === null || "zavrixRwrNames" in names ? names
    : { zavrixRwrNames: 1, names };
  test("parseRwrNames refuses " + name, () =>
    assert.throws(() => parseRwrNames(document), { message }));
}

test("rwrNamesDocument: what is exported is imported the same", () => {
  const names = parseRwrNames({ zavrixRwrNames: 1, names: { 3: "SA-6", 13: "F-16" } });
  assert.deepEqual(parseRwrNames(JSON.parse(JSON.stringify(rwrNamesDocument(names)))), names);
});
