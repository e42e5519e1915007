// zavrix.js: the client of a Zavrix Data Server's web service, for the built-in pages and for
// your own (served with --web-root). Load it with <script src="/zavrix.js"></script>; it
// defines one global, Zavrix. A page written as a module imports the same client from
// /zavrix-module.js instead: import { connect, number } from "/zavrix-module.js";
//
// This file stays a classic script so that a plain script tag keeps working; it runs unchanged
// as a module too (zavrix-module.js imports it) and under Node, for the unit tests.
//
//   const z = Zavrix.connect({ fields: ["KIAS", "Pitch"], hz: 30 });
//   z.onUpdate((values, changed) => { ... });   // once per animation frame, after changes
//   z.onState((state) => { ... });              // link or simulator state changed
//   z.values.KIAS                               // the latest value of every followed field
//   z.state  // { link: "connecting"|"live"|"lost", sim: "active"|"frozen"|"inactive"|null,
//            //   age: ms since the data last changed or null, model: "OF"|"BMS2"|"AF"|null,
//            //   stale: null or the reason the values are not live }
//   z.subscribe(["KIAS"], { hz: 10, deadband: { KIAS: 0.5 } })  // follow other fields
//   await z.history(["KIAS"], 60)               // { t: [ms since epoch], KIAS: [...] }
//   z.close()
//   Zavrix.connect({ server: "192.168.1.20:8080" })  // a server other than the page's:
//                                                   // the stream and history() both work
//
// With the server's --web-input, a page presses the simulator's controls (callback names of
// its key file). Writing needs a token: one of the server's token file (connect({token})) or
// the one a page gets by pairing, kept in this browser (localStorage):
//   await z.requestPairing()          // the server shows a six-digit code
//   await z.pair("123456")            // { paired: true } and the token is kept
//   await z.press("SimICPTILS")       // { accepted, status, reason }
//   await z.hold("SimTrimNoseDown", true); ... z.hold("SimTrimNoseDown", false)
//   await z.inputActions()            // { enabled, reason, actions: [bound callbacks] }
// Presses go on the stream once its token is taken (a hold ends when the stream closes), else
// by POST /api/input; a hold's up goes the way its down went. A page that only writes (the
// recordings page's replays) opens no stream:
//   const z = Zavrix.connect({ stream: false });
//   await z.post("/api/replay", { recording: "flight-....zrec" })  // { status, body }, with
//                                                                   // the kept token
//
// The connection comes back by itself after the server restarts (1 s, then up to 5 s apart).
// Values are exactly what /api/stream sends: singles as numbers or the strings "NaN(0x…)",
// "Infinity", "-Infinity"; longs as numbers; texts as 130-character strings (one character per
// byte, Latin-1). Zavrix.number(v) gives a number or null for those strings.
"use strict";

(function (global) {
  // Without a message for this long, a server that sends a heartbeat each second is gone (ms).
  const SILENCE_MS = 3500;
  const RETRY_FIRST_MS = 1000;
  const RETRY_MAX_MS = 5000;
  // Words of the stream about the message itself, not values of the record.
  const META = new Set(["api", "tick", "merged", "state", "age"]);
  // A press not answered on the stream within this time is taken as lost (ms).
  const INPUT_ANSWER_MS = 5000;

  function storage() {
    try { return typeof localStorage === "undefined" ? null : localStorage; } catch (e) { return null; }
  }

  function number(v) {
    return typeof v === "number" ? v : null;
  }

  // Why the values on screen are not live, or null when they are.
  function staleReason(state) {
    if (state.link !== "live") return "Zavrix server not reachable";
    if (state.sim === "inactive") return "simulator not running";
    if (state.sim === "frozen") {
      return "no change for " + Math.floor((state.age || 0) / 1000) + " s";
    }
    return null;
  }

  // The query of /api/stream: "?fields=A,B&hz=N&deadband=A:x,B:y", or "" for everything.
  function streamQuery(fields, options) {
    const parts = [];
    if (fields && fields.length) parts.push("fields=" + fields.map(encodeURIComponent).join(","));
    if (options.hz) parts.push("hz=" + Math.round(options.hz));
    const deadband = options.deadband || {};
    const bands = Object.keys(deadband).map((name) => name + ":" + deadband[name]);
    if (bands.length) parts.push("deadband=" + bands.map(encodeURIComponent).join(","));
    return parts.length ? "?" + parts.join("&") : "";
  }

  class Connection {
    constructor(options) {
      options = options || {};
      this.server = options.server || location.host;
      this.secure = options.secure ?? location.protocol === "https:";
      this.fields = options.fields || null;
      this.options = { hz: options.hz, deadband: options.deadband };
      this.values = {};
      this.state = { link: "connecting", sim: null, age: null, model: null, stale: null };
      this.state.stale = staleReason(this.state);
      this._updateListeners = [];
      this._stateListeners = [];
      this._changed = {};
      this._frameAsked = false;
      this._ageBase = null;     // { age, at }: the server's age and when it came
      this._heartbeats = false; // the server sends "state" at least once a second
      this._lastMessageAt = 0;
      this._retryMs = RETRY_FIRST_MS;
      this._closed = false;
      this._socket = null;
      this.messages = 0; // messages received
      this.parseMs = 0;  // main-thread time spent reading them, summed
      this._tokenKey = "zavrix.inputToken@" + this.server;
      this.token = options.token || (storage() && storage().getItem(this._tokenKey)) || null;
      this._writing = false;       // the stream took our token
      this._inputId = 0;
      this._inputWaiting = new Map(); // id -> resolve, for presses sent on the stream
      // action -> { socket, sent }: the stream its hold's down went on (null: by POST) and the
      // down's answer. The server keeps a hold for the source that took it (the stream, or
      // this browser's address by POST), so its up must go the same way.
      this._holdWays = new Map();

      this._timer = null;
      if (options.stream !== false) {
        this._timer = setInterval(() => this._watch(), 250);
        this._open();
      }
    }

    onUpdate(listener) { this._updateListeners.push(listener); return this; }
    onState(listener) { this._stateListeners.push(listener); listener(this.state); return this; }

    // Follows other fields (null: all) from now on; the values of the old ones are dropped.
    subscribe(fields, options) {
      this.fields = fields || null;
      if (options) this.options = { hz: options.hz, deadband: options.deadband };
      for (const k of Object.keys(this.values)) delete this.values[k];
      this._restart();
    }

    // The server's recent past of number fields: { t: [ms since epoch], FIELD: [...] }.
    async history(fields, seconds) {
      const scheme = this.secure ? "https:" : "http:";
      const reply = await fetch(scheme + "//" + this.server + "/api/history?fields=" +
        fields.map(encodeURIComponent).join(",") + "&seconds=" + (seconds || 60),
        { cache: "no-store" });
      if (!reply.ok) throw new Error(await reply.text());
      return reply.json();
    }

    // Presses an action once (a callback name of the key file, or "key:MODS+KEY").
    press(action) { return this._input({ press: action }); }
    // Holds an action down (down true) or lets it go (false). The up goes the way the down
    // went; when that stream has closed since, the server let go then and nothing is sent.
    hold(action, down) {
      const message = { hold: action, down: !!down };
      const key = String(action);
      if (down) {
        const socket = this._writableSocket();
        const sent = socket ? this._inputOnStream(socket, message) : this._inputByPost(message);
        this._holdWays.set(key, { socket, sent });
        return sent;
      }
      const way = this._holdWays.get(key);
      if (!way) return this._input(message);
      this._holdWays.delete(key);
      // Two POSTs may go on two connections: the up waits for the down's answer, so that it
      // cannot overtake it.
      if (way.socket === null) return way.sent.then(() => this._inputByPost(message));
      if (way.socket !== this._socket || way.socket.readyState !== 1)
        return Promise.resolve({ accepted: true, status: 200,
          reason: "let go when its stream closed" });
      return this._inputOnStream(way.socket, message);
    }

    // What the server's key file binds, and whether input is on: GET /api/input/actions.
    async inputActions() {
      const reply = await fetch(this._url("/api/input/actions"), { cache: "no-store" });
      if (!reply.ok) return { enabled: false, reason: (await reply.text()).trim(), actions: null };
      return reply.json();
    }

    // Asks the server for a pairing code, which it shows to its user: { asked, reason }.
    async requestPairing() {
      const answer = await this._post("/api/pair", "", null);
      return { asked: answer.status === 200, reason: answer.body.reason || null };
    }

    // Sends the code the server showed; on success the token is kept in this browser.
    async pair(code) {
      const answer = await this._post("/api/pair", JSON.stringify({ code: String(code) }), null);
      if (answer.status !== 200 || typeof answer.body.token !== "string")
        return { paired: false, reason: answer.body.reason || "pairing failed" };
      this.token = answer.body.token;
      if (storage()) storage().setItem(this._tokenKey, this.token);
      this._sendToken();
      return { paired: true, reason: null };
    }

    // Drops the token this browser keeps (the server forgets it with --forget-devices).
    forgetToken() {
      this.token = null;
      this._writing = false;
      if (storage()) storage().removeItem(this._tokenKey);
    }

    // POST of a JSON message (none: an empty body) to a path that writes, with the token:
    // { status, body } (status 0: the server is not reachable; 401 without a token).
    post(path, message) {
      if (!this.token) return Promise.resolve({ status: 401, body: { reason: "not paired" } });
      return this._post(path, message === undefined ? "" : JSON.stringify(message), this.token);
    }

    _url(path) {
      return (this.secure ? "https:" : "http:") + "//" + this.server + path;
    }

    async _post(path, body, token) {
      const headers = { "Content-Type": "application/json" };
      if (token) headers.Authorization = "Bearer " + token;
      try {
        const reply = await fetch(this._url(path), { method: "POST", body, headers, cache: "no-store" });
        let parsed = {};
        try { parsed = await reply.json(); } catch (e) { parsed = {}; }
        return { status: reply.status, body: parsed };
      } catch (e) {
        return { status: 0, body: { reason: "Zavrix server not reachable" } };
      }
    }

    // The stream when it is open and has taken our token, else null (input goes by POST).
    _writableSocket() {
      const socket = this._socket;
      return socket && this._writing && socket.readyState === 1 ? socket : null;
    }

    _input(message) {
      const socket = this._writableSocket();
      return socket ? this._inputOnStream(socket, message) : this._inputByPost(message);
    }

    _inputOnStream(socket, message) {
      if (!this.token)
        return Promise.resolve({ accepted: false, status: 401, reason: "not paired" });
      const id = ++this._inputId;
      socket.send(JSON.stringify(Object.assign({}, message, { id })));
      return new Promise((resolve) => {
        const timer = setTimeout(() => {
          this._inputWaiting.delete(id);
          resolve({ accepted: false, status: 0, reason: "no answer from the server" });
        }, INPUT_ANSWER_MS);
        this._inputWaiting.set(id, (answer) => { clearTimeout(timer); resolve(answer); });
      });
    }

    _inputByPost(message) {
      if (!this.token)
        return Promise.resolve({ accepted: false, status: 401, reason: "not paired" });
      return this._post("/api/input", JSON.stringify(message), this.token).then((answer) => ({
        accepted: answer.body.accepted === true,
        status: answer.status,
        reason: answer.body.reason || null,
      }));
    }

    _sendToken() {
      this._writing = false;
      const socket = this._socket;
      if (this.token && socket && socket.readyState === 1)
        socket.send(JSON.stringify({ token: this.token }));
    }

    // The server's answer to a message of ours on the stream.
    _inputAnswer(answer) {
      if (answer.writing === true) { this._writing = true; return; }
      const resolve = this._inputWaiting.get(answer.id);
      if (resolve) {
        this._inputWaiting.delete(answer.id);
        resolve({ accepted: answer.accepted === true, status: answer.accepted ? 200 : answer.status,
          reason: answer.reason || null });
      } else if (answer.status === 401) {
        this._writing = false; // the token itself was refused
      }
    }

    close() {
      this._closed = true;
      clearInterval(this._timer);
      if (this._socket) this._socket.close();
    }

    _open() {
      const scheme = this.secure ? "wss:" : "ws:";
      const socket = new WebSocket(scheme + "//" + this.server + "/api/stream" +
        streamQuery(this.fields, this.options));
      this._socket = socket;
      socket.onopen = () => {
        this._retryMs = RETRY_FIRST_MS;
        this._lastMessageAt = performance.now();
        this._setState({ link: "live" });
        this._sendToken();
      };
      socket.onmessage = (event) => {
        if (socket !== this._socket) return;
        const started = performance.now();
        this._receive(JSON.parse(event.data));
        this.messages++;
        this.parseMs += performance.now() - started;
      };
      socket.onclose = () => {
        if (socket !== this._socket) return;
        this._socket = null;
        this._writing = false;
        this._setState({ link: "lost" });
        if (!this._closed) {
          setTimeout(() => { if (!this._closed && !this._socket) this._open(); }, this._retryMs);
          this._retryMs = Math.min(RETRY_MAX_MS, this._retryMs * 2);
        }
      };
    }

    _restart() {
      const old = this._socket;
      this._socket = null;
      this._writing = false;
      if (old) { old.onclose = null; old.close(); }
      this._heartbeats = false;
      this._setState({ link: "connecting" });
      this._open();
    }

    _receive(message) {
      const now = performance.now();
      this._lastMessageAt = now;
      if (message.input !== undefined) { this._inputAnswer(message.input); return; }
      if (message.api !== undefined) this._heartbeats = true;
      const stateChange = {};
      if (message.model !== undefined && message.model !== this.state.model) {
        // Another layout: its whole record comes with this message.
        for (const k of Object.keys(this.values)) delete this.values[k];
        stateChange.model = message.model;
      }
      if (message.state !== undefined) {
        stateChange.sim = message.state;
        this._ageBase = message.age === undefined || message.age === null ? null
          : { age: message.age, at: now };
      } else if (message.simActive !== undefined && !this._heartbeats) {
        // A server without the freshness words: simActive alone.
        stateChange.sim = message.simActive ? "active" : "inactive";
      }
      for (const key of Object.keys(message)) {
        if (META.has(key)) continue;
        this.values[key] = message[key];
        this._changed[key] = message[key];
      }
      if (Object.keys(stateChange).length) this._setState(stateChange);
      if (Object.keys(this._changed).length && !this._frameAsked) {
        this._frameAsked = true;
        requestAnimationFrame(() => this._deliver());
      }
    }

    _deliver() {
      this._frameAsked = false;
      const changed = this._changed;
      this._changed = {};
      for (const listener of this._updateListeners) listener(this.values, changed);
    }

    // Each quarter second: the age grows while frozen, and a silent server is gone.
    _watch() {
      const now = performance.now();
      if (this.state.link === "live" && this._heartbeats && now - this._lastMessageAt > SILENCE_MS) {
        this._restart();
        this._setState({ link: "lost" });
        return;
      }
      if (this._ageBase) this._setState({ age: this._ageBase.age + (now - this._ageBase.at) });
    }

    _setState(change) {
      const next = Object.assign({}, this.state, change);
      next.stale = staleReason(next);
      const shown = (s) => s.link + s.sim + s.model + s.stale;
      const differs = shown(next) !== shown(this.state);
      this.state = next;
      if (differs) for (const listener of this._stateListeners) listener(this.state);
    }
  }

  global.Zavrix = {
    connect: (options) => new Connection(options),
    staleReason,
    streamQuery,
    number,
  };
})(globalThis);
