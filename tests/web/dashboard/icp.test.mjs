// The touch ICP's layout file: the default binds every key to the simulator's callback, a file
// of one's own replaces bindings key by key and is refused whole with the reason, and each key
// is enabled or disabled (with why) from what the server says is bound.
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import test from "node:test";

import { ICP_KEYS, keyStates, parseIcpLayout } from "../../../src/web/dashboard/icp-layout.js";

const DEFAULT = JSON.parse(readFileSync(new URL("../../../src/web/dashboard/icp.json",
  import.meta.url)));

test("the default icp.json binds every key to its callback", () => {
  const layout = parseIcpLayout(DEFAULT);
  const actions = Object.fromEntries(ICP_KEYS.map((k) => [k.id, layout[k.id].action]));
  assert.deepEqual(actions, {
    1: "SimICPTILS", 2: "SimICPALOW", 3: "SimICPTHREE", 4: "SimICPStpt", 5: "SimICPCrus",
    6: "SimICPSIX", 7: "SimICPMark", 8: "SimICPEIGHT", 9: "SimICPNINE", 0: "SimICPZERO",
    RCL: "SimICPCLEAR", ENTR: "SimICPEnter", COM1: "SimICPCom1", COM2: "SimICPCom2",
    IFF: "SimICPIFF", LIST: "SimICPLIST", AA: "SimICPAA", AG: "SimICPAG",
    DCS_UP: "SimICPDEDUP", DCS_DOWN: "SimICPDEDDOWN", DCS_SEQ: "SimICPDEDSEQ",
    DCS_RTN: "SimICPResetDED", NEXT: "SimICPNext", PREV: "SimICPPrevious",
  });
  assert.equal(layout["1"].mode, "T-ILS");
  assert.equal(layout.AA.label, "A-A");
  assert.equal(ICP_KEYS.length, 24);
});

test("a file of one's own: labels, modes, holds, a key left out has no action", () => {
  const layout = parseIcpLayout({ zavrixIcp: 1, keys: {
    1: { action: "key:SHIFT+1", label: " ONE ", mode: "" },
    ENTR: { action: "SimICPEnter", hold: true },
    RCL: { action: null },
  } });
  assert.deepEqual(layout["1"], { action: "key:SHIFT+1", label: "ONE", mode: "", hold: false });
  assert.deepEqual(layout.ENTR, { action: "SimICPEnter", label: "ENTR", mode: "", hold: true });
  assert.equal(layout.RCL.action, null);
  assert.equal(layout["2"].action, null);
});

const REFUSED = [  // case, document, message
  ["nothing", null, /not an ICP layout: it needs/],
  ["another version", { zavrixIcp: 2, keys: {} }, /not an ICP layout: it needs/],
  ["keys as a list", { zavrixIcp: 1, keys: [] }, /not an ICP layout: it needs/],
  ["an unknown key", { zavrixIcp: 1, keys: { ELEVEN: { action: "A" } } }, /key "ELEVEN": no such key/],
  ["a key as text", { zavrixIcp: 1, keys: { 1: "SimICPTILS" } }, /must be an object/],
  ["an action with a blank", { zavrixIcp: 1, keys: { 1: { action: "Sim ICP" } } }, /action must be/],
  ["an action as number", { zavrixIcp: 1, keys: { 1: { action: 1 } } }, /action must be/],
  ["a long label", { zavrixIcp: 1, keys: { 1: { action: "A", label: "123456789" } } }, /label must be/],
  ["an unknown member", { zavrixIcp: 1, keys: { 1: { action: "A", colour: "#fff" } } }, /unknown member "colour"/],
  ["hold as text", { zavrixIcp: 1, keys: { 1: { action: "A", hold: "yes" } } }, /hold must be/],
];
for (const [name, document, message] of REFUSED) {
  test("parseIcpLayout refuses " + name, () => {
    assert.throws(() => parseIcpLayout(document), message);
  });
}

test("keyStates: disabled where input is off, no action, or the key file binds none", () => {
  const layout = parseIcpLayout({ zavrixIcp: 1, keys: {
    1: { action: "SimICPTILS" }, 2: { action: "SimICPALOW" }, 3: { action: "key:SHIFT+3" } } });
  const bound = keyStates(layout, { enabled: true, actions: ["SimICPTILS"] });
  assert.deepEqual(bound["1"], { enabled: true, reason: null });
  assert.deepEqual(bound["2"], { enabled: false, reason: "SimICPALOW is not bound in the key file" });
  assert.deepEqual(bound["3"], { enabled: true, reason: null });  // typed as a key, not looked up
  assert.deepEqual(bound["4"], { enabled: false, reason: "icp.json gives this key no action" });
  // Not known what is bound: every key with an action is offered.
  assert.equal(keyStates(layout, { enabled: true, actions: null })["2"].enabled, true);
  const off = keyStates(layout, { enabled: false, reason: "input from the web is off" });
  assert.deepEqual(off["1"], { enabled: false, reason: "input from the web is off" });
});
