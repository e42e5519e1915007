// Values as text, exactly as /api/stream's JSON wrote them. Pure: Node tests load it as it is.

import { BIT_FIELDS } from "./fields.js";

// The shortest text that reads back to the same single-precision value; the strings the
// stream sends for NaN and the infinities as they are.
export function singleText(v) {
  if (typeof v === "string") return v;   // NaN(0x...), Infinity, -Infinity
  if (Object.is(v, -0)) return "-0";
  for (let p = 1; p <= 9; p++) {
    const s = v.toPrecision(p);
    if (Math.fround(Number(s)) === v) return String(Number(s));
  }
  return String(v);
}

// A value as exactly as the JSON wrote it: longs in decimal, singles by singleText.
export function exactText(type, v) {
  return type === "long" || type === "longArray" ? String(v) : singleText(v);
}

// A cell of the values tables: bit sets as 0x and 8 hex digits, other longs in decimal,
// singles by singleText, texts as they are; nothing before the first value.
export function formatValue(name, type, v) {
  if (v === undefined) return "";
  if (type === "long") {
    return BIT_FIELDS.has(name) ? "0x" + (v >>> 0).toString(16).padStart(8, "0") : String(v);
  }
  if (type === "single") return singleText(v);
  return String(v);
}

// A heading in whole degrees as the HSI shows it: three digits, 360 for north.
export function heading3(deg) {
  const n = ((Math.round(deg) % 360) + 360) % 360;
  return String(n === 0 ? 360 : n).padStart(3, "0");
}
