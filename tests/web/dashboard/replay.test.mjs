// The recordings page's replay controls: the request they send and the state in words.
import { test } from "node:test";
import assert from "node:assert/strict";

const R = await import("../../../src/web/dashboard/recordings.js");

test("the request takes the typed speed as a number and a blank area as the test area", () => {
  assert.deepEqual(R.replayRequest("f.zrec", " ", "2.5", 1),
    { recording: "f.zrec", area: "FalconSharedMemoryArea-replay", speed: 2.5, loop: true });
  assert.deepEqual(R.replayRequest("f.zrec", "rig-2", "", false),
    { recording: "f.zrec", area: "rig-2", speed: 1, loop: false });
  // Not a number: sent as typed, for the server to refuse with its reason.
  assert.equal(R.replayRequest("f.zrec", "a", "fast", false).speed, "fast");
});

test("each state in words", () => {
  const base = { enabled: true, recording: "f.zrec", area: "rig", speed: 2, loop: true,
    duration: 65, position: 12.4, progress: 0.19, message: null };
  const cases = [
    [{ state: "idle" }, "No replay is running."],
    [{ state: "running" }, "Replaying f.zrec into rig at 2×, looping: 0:12 of 1:05 (19 %)"],
    [{ state: "running", speed: 1, loop: false, duration: null, progress: null },
      "Replaying f.zrec into rig: 0:12.4"],
    [{ state: "stopping" }, "Stopping the replay of f.zrec into rig…"],
    [{ state: "stopped" }, "Stopped the replay of f.zrec into rig at 0:12 of 1:05 (19 %)."],
    [{ state: "ended" }, "Replayed f.zrec into rig to the end."],
    [{ state: "failed", message: "f.zrec: no ticks recorded" },
      "The replay of f.zrec into rig failed: f.zrec: no ticks recorded"],
    [{ enabled: false, reason: "start the server with --web-replay" },
      "start the server with --web-replay"],
  ];
  for (const [change, text] of cases)
    assert.equal(R.replayText(Object.assign({}, base, change)), text, JSON.stringify(change));
});
