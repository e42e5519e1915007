// The unit conversions: the record's units (radians, feet down, feet per second, knots,
// pounds) into the user's choice, the unit column's text, and a saved choice made whole.
import assert from "node:assert/strict";
import test from "node:test";

import { chosenUnits, convert, convertedText, DEFAULT_UNITS } from
  "../../../src/web/dashboard/units.js";

const IMPERIAL = { angle: "deg", altitude: "ft", speed: "kt", mass: "lb" };
const METRIC = { angle: "rad", altitude: "m", speed: "kmh", mass: "kg" };

const CONVERSIONS = [  // field, raw value, units, [value, unit] or null
  ["Pitch", Math.PI / 18, IMPERIAL, [10, "°"]],
  ["Roll", -Math.PI, METRIC, [-Math.PI, "rad"]],
  ["ShipDown", -1000, IMPERIAL, [1000, "ft alt"]],
  ["ShipDown", -1000, METRIC, [304.8, "m alt"]],
  ["ShipNorth", 1000, METRIC, [304.8, "m"]],
  ["ShipDownRate", -10, IMPERIAL, [600, "ft/min climb"]],
  ["ShipDownRate", -10, METRIC, [3.048, "m/s climb"]],
  ["KIAS", 100, IMPERIAL, [100, "kt"]],
  ["KIAS", 100, METRIC, [185.2, "km/h"]],
  ["VT", 1000, IMPERIAL, [592.4833, "kt"]],
  ["VT", 1000, METRIC, [1097.28, "km/h"]],
  ["Total", 1000, METRIC, [453.59237, "kg"]],
  ["FuelFlow", 10000, IMPERIAL, [10000, "lb/h"]],
  ["FuelFlow", 10000, METRIC, [4535.9237, "kg/h"]],
  ["EPUFuel", 50, METRIC, null],      // percent: shown as it is
  ["Mach", 0.8, METRIC, null],        // no unit
  ["KIAS", "NaN(0x7fc00000)", IMPERIAL, null],
  ["KIAS", Infinity, IMPERIAL, null],
  ["KIAS", undefined, IMPERIAL, null],
];
for (const [field, raw, units, expected] of CONVERSIONS) {
  test("convert: " + field + " " + String(raw) + " in " + units.altitude, () => {
    const got = convert(field, raw, units);
    if (expected === null) return assert.equal(got, null);
    assert.equal(got[1], expected[1]);
    assert.ok(Math.abs(got[0] - expected[0]) < 1e-4, got[0] + " is not " + expected[0]);
  });
}

const TEXTS = [  // field, raw value, units, text: whole from 100, else 2 or 4 decimals
  ["KIAS", 100, IMPERIAL, "100 kt"],
  ["KIAS", 100, METRIC, "185 km/h"],
  ["ShipDown", -1000, METRIC, "305 m alt"],
  ["Total", 1000, METRIC, "454 kg"],
  ["Pitch", Math.fround(Math.PI / 18), IMPERIAL, "10.00 °"],
  ["Pitch", Math.fround(Math.PI / 18), METRIC, "0.1745 rad"],
  ["ShipDownRate", 0.5, METRIC, "-0.1524 m/s climb"],
  ["KIAS", "Infinity", IMPERIAL, ""],
  ["Mach", 0.5, IMPERIAL, ""],
];
for (const [field, raw, units, text] of TEXTS) {
  test("convertedText: " + field + " " + String(raw) + " as " + text, () =>
    assert.equal(convertedText(field, raw, units), text));
}

test("chosenUnits: a saved choice keeps the known codes, the defaults fill the rest", () => {
  for (const [saved, expected] of [
    [null, DEFAULT_UNITS],
    ["kg", DEFAULT_UNITS],
    [METRIC, METRIC],
    [{ angle: "rad", speed: "mph", mass: "kg", extra: 1 },
      { angle: "rad", altitude: "ft", speed: "kt", mass: "kg" }],
  ]) {
    assert.deepEqual(chosenUnits(saved), expected, JSON.stringify(saved));
  }
  assert.deepEqual(DEFAULT_UNITS, IMPERIAL, "the defaults are the record's own units");
});
