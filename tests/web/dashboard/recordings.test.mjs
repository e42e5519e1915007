// The recordings page's pure helpers: the flight's clock, sizes, start times in local time, the
// damage column, the fields a plot offers, the plot's data and how many points it asks for.
import { test } from "node:test";
import assert from "node:assert/strict";

process.env.TZ = "UTC";
const R = await import("../../../src/web/dashboard/recordings.js");

test("times since the flight began read as its clock", () => {
  const cases = [[0, 0, "0:00"], [7.4, 0, "0:07"], [59.5, 0, "1:00"], [725, 0, "12:05"],
    [3723, 0, "1:02:03"], [36000, 0, "10:00:00"], [7.25, 2, "0:07.25"], [0.36, 1, "0:00.4"],
    [61.005, 3, "1:01.005"], [-1.5, 1, "-0:01.5"], [-0.0001, 0, "0:00"], [NaN, 0, ""]];
  for (const [seconds, decimals, text] of cases)
    assert.equal(R.clockText(seconds, decimals), text, seconds + " s, " + decimals);
});

test("short flights get decimals", () => {
  assert.deepEqual([0.3, 1.99, 2, 19.9, 20, 3600].map(R.clockDecimals), [2, 2, 1, 1, 0, 0]);
});

test("sizes in binary units", () => {
  const cases = [[0, "0 B"], [812, "812 B"], [1024, "1.0 KiB"], [12800, "12.5 KiB"],
    [29 * 1048576 + 1, "29.0 MiB"], [1.25 * 1073741824, "1.3 GiB"]];
  for (const [bytes, text] of cases) assert.equal(R.sizeText(bytes), text);
});

test("the start in local time, or unknown", () => {
  assert.equal(R.startText(1798966514250000), "2027-01-03 08:55:14");
  assert.equal(R.startText(null), "unknown");
});

test("the damage column", () => {
  assert.equal(R.damageText({ damageCount: 0, damage: [] }), "none");
  assert.equal(R.damageText({ damageCount: 2, damage: ["chunk at byte 32: bad", "cut off"] }),
    "2: chunk at byte 32: bad");
});

test("a plot offers the number fields of every model recorded, in layout order", () => {
  const byModel = {
    OF: [{ name: "KIAS", type: "single" }, { name: "DEDLines", type: "text" },
      { name: "Bearing", type: "singleArray" }, { name: "LightBits", type: "long" }],
    BMS2: [{ name: "KIAS", type: "single" }, { name: "RPM2", type: "single" }],
  };
  assert.deepEqual(R.plotFields(byModel, ["OF", "BMS2"]), ["KIAS", "LightBits", "RPM2"]);
  assert.deepEqual(R.plotFields(byModel, ["BMS2"]), ["KIAS", "RPM2"]);
  assert.deepEqual(R.plotFields(byModel, []), []);
});

test("plot data: times as numbers, gaps where there is no finite value", () => {
  const answer = { t: [0.000007, 0.020007, 0.040007], KIAS: [350.5, "NaN(0x7fc00001)", null],
    RPM2: [null, "Infinity", -0] };
  assert.deepEqual(R.seriesData(answer, "KIAS"), [[0.000007, 0.020007, 0.040007],
    [350.5, null, null]]);
  assert.deepEqual(R.seriesData(answer, "RPM2")[1], [null, null, -0]);
  assert.deepEqual(R.seriesData({ t: [] }, "KIAS"), [[], []]);
});

test("points asked: two a pixel, from 200 to the server's 5000", () => {
  assert.deepEqual([0, 50, 480, 1000.4, 4000, undefined].map(R.pointsFor),
    [200, 200, 960, 2001, 5000, 200]);
  assert.equal(R.MAX_POINTS, 5000);
});
