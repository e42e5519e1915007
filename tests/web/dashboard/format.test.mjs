// The exact number printer: a single as the shortest text that reads back to the same float32,
// a long in decimal (bit sets in hex in the values tables), and the HSI's heading text.
import assert from "node:assert/strict";
import test from "node:test";

import { exactText, formatValue, heading3, singleText } from "../../../src/web/dashboard/format.js";

const SINGLES = [  // case, value as the page holds it, text
  ["0.1 as a float32", Math.fround(0.1), "0.1"],
  ["a third needs 8 digits", Math.fround(1 / 3), "0.33333334"],
  ["past 2^24 the float32 is whole", 16777216, "16777216"],
  ["eight digits kept", Math.fround(16777.217), "16777.217"],
  ["the JSON's own text", JSON.parse("-0.0089817485"), "-0.0089817485"],
  ["negative zero keeps its sign", -0, "-0"],
  ["zero", 0, "0"],
  ["the largest single", Math.fround(3.4028234663852886e38), "3.4028235e+38"],
  ["the smallest subnormal", Math.fround(1e-45), "1e-45"],
  ["a NaN's payload as sent", "NaN(0x7fc00001)", "NaN(0x7fc00001)"],
  ["minus infinity as sent", "-Infinity", "-Infinity"],
];
for (const [name, value, text] of SINGLES) {
  test("singleText: " + name, () => assert.equal(singleText(value), text));
}

const EXACT = [  // case, type, value, text
  ["the most negative long", "long", -2147483648, "-2147483648"],
  ["a long of an array", "longArray", 7, "7"],
  ["a single", "single", Math.fround(0.1), "0.1"],
  ["a single of an array", "singleArray", -0, "-0"],
];
for (const [name, type, value, text] of EXACT) {
  test("exactText: " + name, () => assert.equal(exactText(type, value), text));
}

const CELLS = [  // case, field, type, value, text
  ["a bit set with its top bit", "HSIBits", "long", -2147483648, "0x80000000"],
  ["a bit set, 8 digits", "LightBits", "long", 512, "0x00000200"],
  ["a long that is a number", "VersionNum", "long", -1, "-1"],
  ["a single", "Gamma", "single", JSON.parse("-0.0089817485"), "-0.0089817485"],
  ["a text", "DEDLines", "text", "UHF 251.00", "UHF 251.00"],
  ["nothing yet", "KIAS", "single", undefined, ""],
];
for (const [name, field, type, value, text] of CELLS) {
  test("formatValue: " + name, () => assert.equal(formatValue(field, type, value), text));
}

test("heading3: three digits, north is 360", () => {
  for (const [deg, text] of [[0, "360"], [359.4, "359"], [359.6, "360"], [1, "001"],
    [45, "045"], [-90, "270"], [720.4, "360"]]) {
    assert.equal(heading3(deg), text, String(deg));
  }
});
