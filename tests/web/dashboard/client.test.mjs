// zavrix.js's pure parts, through the module the pages import: why the values are not live
// (the banner's reason), the query a stream is opened with, and numbers from the stream.
import assert from "node:assert/strict";
import test from "node:test";

import { number, staleReason, streamQuery } from "../../../src/web/dashboard/zavrix-module.js";

const STALE = [  // case, state, reason
  ["connecting, whatever the simulator was", { link: "connecting", sim: "active", age: 0 },
    "Zavrix server not reachable"],
  ["link lost while frozen", { link: "lost", sim: "frozen", age: 9000 },
    "Zavrix server not reachable"],
  ["simulator not running", { link: "live", sim: "inactive", age: null },
    "simulator not running"],
  ["frozen: whole seconds, rounded down", { link: "live", sim: "frozen", age: 2999 },
    "no change for 2 s"],
  ["frozen without an age yet", { link: "live", sim: "frozen", age: null },
    "no change for 0 s"],
  ["active", { link: "live", sim: "active", age: 40 }, null],
  ["live before the first message", { link: "live", sim: null, age: null }, null],
];
for (const [name, state, reason] of STALE) {
  test("staleReason: " + name, () => assert.equal(staleReason(state), reason));
}

const QUERIES = [  // case, fields, options, query
  ["everything at every tick", null, {}, ""],
  ["an empty list is everything", [], { hz: undefined }, ""],
  ["a rate alone, rounded", null, { hz: 29.6 }, "?hz=30"],
  ["no rate of 0", ["KIAS"], { hz: 0 }, "?fields=KIAS"],
  ["fields, rate and deadbands", ["KIAS", "Pitch"],
    { hz: 30, deadband: { KIAS: 0.05, Pitch: 0.0001 } },
    "?fields=KIAS,Pitch&hz=30&deadband=KIAS%3A0.05,Pitch%3A0.0001"],
  ["names are encoded, the commas between them not", ["A&B", "C D"], {},
    "?fields=A%26B,C%20D"],
];
for (const [name, fields, options, query] of QUERIES) {
  test("streamQuery: " + name, () => assert.equal(streamQuery(fields, options), query));
}

test("number: numbers as they are, the stream's NaN and infinity words as null", () => {
  for (const [v, expected] of [[5, 5], [-0, -0], [1.5e-45, 1.5e-45], ["NaN(0x7fc00000)", null],
    ["Infinity", null], ["-Infinity", null], [undefined, null]]) {
    assert.equal(number(v), expected, String(v));
  }
});
