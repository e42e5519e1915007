// zavrix.js's presses and holds, through the module the pages import, against a stand-in
// WebSocket and fetch: which way each message goes. The server keeps a hold for the source that
// took it (a stream, or the page's address by POST) and refuses an up from any other as not
// held, so a hold's up must go the way its down went.
import assert from "node:assert/strict";
import test from "node:test";

import { connect } from "../../../src/web/dashboard/zavrix-module.js";

class FakeSocket {
  constructor(url) {
    this.url = url;
    this.readyState = 0;
    this.sent = [];
    FakeSocket.made.push(this);
  }

  send(text) {
    assert.equal(this.readyState, 1, "sent on a stream that is not open");
    this.sent.push(JSON.parse(text));
  }

  close() { this.drop(); }

  // The server's side of the stream.
  open() {
    this.readyState = 1;
    this.onopen();
  }
  receive(message) { this.onmessage({ data: JSON.stringify(message) }); }
  takeToken() { this.receive({ input: { accepted: true, writing: true } }); }
  answerLast() { this.receive({ input: { accepted: true, id: this.sent.at(-1).id } }); }
  drop() {
    if (this.readyState === 3) return;
    this.readyState = 3;
    if (this.onclose) this.onclose();
  }
  inputs() { return this.sent.filter((m) => m.token === undefined); }
}
FakeSocket.made = [];

// POST /api/input, answered when the test says so.
const posts = [];
function fakeFetch(url, init) {
  return new Promise((resolve) => {
    posts.push({
      url, body: JSON.parse(init.body),
      answer: () => resolve({ status: 200, json: async () => ({ accepted: true }) }),
    });
  });
}

// A connection that is closed when the test ends, passed or not (its timers would keep Node).
function setUp(t) {
  FakeSocket.made.length = 0;
  posts.length = 0;
  globalThis.WebSocket = FakeSocket;
  globalThis.fetch = fakeFetch;
  const z = connect({ server: "127.0.0.1:8080", secure: false, token: "t", fields: ["KIAS"] });
  t.after(() => z.close());
  return z;
}

function writableStream() {
  const socket = FakeSocket.made.at(-1);
  socket.open();
  socket.takeToken();
  return socket;
}

const settled = () => new Promise((resolve) => setImmediate(resolve));

const HOLD = "SimTrimNoseDown";
const DOWN = { hold: HOLD, down: true };
const UP = { hold: HOLD, down: false };

test("a hold whose down went by POST lets go by POST once the stream is writable", async (t) => {
  const z = setUp(t);
  const down = z.hold(HOLD, true); // the stream is not open yet
  assert.deepEqual(posts.map((p) => p.body), [DOWN]);
  posts[0].answer();
  assert.equal((await down).accepted, true);
  const stream = writableStream();
  z.press("SimICPTILS"); // presses take the stream now
  stream.answerLast();
  const up = z.hold(HOLD, false);
  await settled();
  assert.deepEqual(posts.map((p) => p.body), [DOWN, UP]);
  assert.equal(posts[1].url, "http://127.0.0.1:8080/api/input");
  assert.deepEqual(stream.inputs().map((m) => m.press ?? m.hold), ["SimICPTILS"]);
  posts[1].answer();
  assert.deepEqual(await up, { accepted: true, status: 200, reason: null });
});

test("a hold's up by POST waits for its down's answer: it cannot overtake it", async (t) => {
  const z = setUp(t);
  z.hold(HOLD, true);
  const up = z.hold(HOLD, false);
  await settled();
  assert.deepEqual(posts.map((p) => p.body), [DOWN]);
  posts[0].answer();
  await settled();
  assert.deepEqual(posts.map((p) => p.body), [DOWN, UP]);
  posts[1].answer();
  assert.equal((await up).accepted, true);
});

test("a hold whose down went on the stream lets go on that stream while it is open", async (t) => {
  const z = setUp(t);
  const stream = writableStream();
  z.hold(HOLD, true);
  stream.answerLast();
  const up = z.hold(HOLD, false);
  assert.deepEqual(stream.inputs().map(({ hold, down }) => ({ hold, down })), [DOWN, UP]);
  stream.answerLast();
  assert.deepEqual(await up, { accepted: true, status: 200, reason: null });
  assert.equal(posts.length, 0);
});

const CLOSINGS = [  // case, how the stream that carried the down ends
  ["closed by the server", (z, stream) => stream.drop()],
  ["replaced by the page's subscribe()", (z) => z.subscribe(["Pitch"])],
];
for (const [name, closeStream] of CLOSINGS) {
  test("a hold whose down's stream has since closed is let go with nothing sent: " + name,
    async (t) => {
    const z = setUp(t);
    const first = writableStream();
    z.hold(HOLD, true);
    first.answerLast();
    closeStream(z, first);
    if (FakeSocket.made.length === 1) z.subscribe(["KIAS"]); // a new stream at once
    const second = writableStream();
    assert.notEqual(second, first);
    const up = await z.hold(HOLD, false);
    assert.deepEqual(up, { accepted: true, status: 200, reason: "let go when its stream closed" });
    assert.deepEqual(first.inputs().map((m) => m.down), [true]);
    assert.deepEqual(second.inputs(), []);
    assert.equal(posts.length, 0);
    });
}

test("an up this page holds nothing for goes as a press would", async (t) => {
  const z = setUp(t);
  z.hold(HOLD, false); // by POST: no stream yet
  const stream = writableStream();
  z.hold(HOLD, false); // on the stream
  stream.answerLast();
  await settled();
  assert.deepEqual(posts.map((p) => p.body), [UP]);
  assert.deepEqual(stream.inputs().map(({ hold, down }) => ({ hold, down })), [UP]);
});

test("a hold let go is forgotten: the next down goes the way open then", async (t) => {
  const z = setUp(t);
  z.hold(HOLD, true);
  posts[0].answer();
  z.hold(HOLD, false);
  await settled();
  posts[1].answer();
  const stream = writableStream();
  z.hold(HOLD, true);
  stream.answerLast();
  z.hold(HOLD, false);
  stream.answerLast();
  assert.deepEqual(stream.inputs().map((m) => m.down), [true, false]);
  assert.equal(posts.length, 2);
});
