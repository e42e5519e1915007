// The instrument drawings for pages that load them with a plain script tag, as they always
// could: ZavrixInstruments.drawAdi(canvas, values), drawHsi, the unit helpers and the rest.
// The drawings themselves are the module /instrument-drawings.js (with /units.js and
// /format.js), which a classic script can only load asynchronously: a drawing asked for before
// they have arrived is drawn as soon as they have, and ZavrixInstruments.ready says when.
(function (global) {
  const DRAWINGS = ["drawAdi", "drawHsi", "drawSpeed", "drawAltitude", "drawAoaG", "drawEngine",
    "drawFuel", "drawGear", "drawTrim", "drawCountermeasures", "drawText", "drawRwr"];
  const api = {};
  const waiting = [];
  for (const name of DRAWINGS) api[name] = (...args) => { waiting.push([name, args]); };
  api.ready = Promise.all([import("/instrument-drawings.js"), import("/units.js"),
    import("/format.js")]).then(([drawings, units, format]) => {
    Object.assign(api, units, { heading3: format.heading3 }, drawings);
    for (const [name, args] of waiting.splice(0)) api[name](...args);
    return api;
  });
  global.ZavrixInstruments = api;
})(globalThis);
