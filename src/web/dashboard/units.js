// The units a value is shown in, chosen by the user and kept in this browser. Pure but for
// loadUnits and saveUnits (localStorage), so that Node tests load it as it is.
//
// What the record holds, whatever the choice: Pitch, Roll, Yaw and Gamma in radians; ShipDown
// (down is positive) and ShipNorth/ShipEast in feet; ShipDownRate in feet per second; KIAS in
// knots; VT in feet per second; fuel in pounds and FuelFlow in pounds per hour; EPUFuel in
// percent.

const UNIT_KEY = "zavrix.units";
export const UNIT_CHOICES = {
  angle: [["deg", "degrees"], ["rad", "radians"]],
  altitude: [["ft", "feet"], ["m", "metres"]],
  speed: [["kt", "knots"], ["kmh", "km/h"]],
  mass: [["lb", "pounds"], ["kg", "kilograms"]],
};
export const DEFAULT_UNITS = { angle: "deg", altitude: "ft", speed: "kt", mass: "lb" };

const DEG = 180 / Math.PI;
export const FT_TO_M = 0.3048, KT_TO_KMH = 1.852, LB_TO_KG = 0.45359237;
// Feet in a nautical mile: feet per second to knots.
const FT_PER_NM = 6076.12;

// The fields that have a unit, and of which kind.
export const FIELD_UNITS = {
  Pitch: "angleRad", Roll: "angleRad", Yaw: "angleRad", Gamma: "angleRad",
  ShipDown: "altitudeDown", ShipNorth: "length", ShipEast: "length",
  ShipDownRate: "climbDown", KIAS: "speed", VT: "speedFps",
  InternalFuel: "mass", ExternalFuel: "mass", FWDFuel: "mass", AFTFuel: "mass", Total: "mass",
  EPUFuel: "percent", FuelFlow: "massFlow",
};

const finite = (v) => (typeof v === "number" && Number.isFinite(v) ? v : null);

// A saved choice made whole: every kind present and known, the default where not.
export function chosenUnits(saved) {
  const units = Object.assign({}, DEFAULT_UNITS);
  if (!saved || typeof saved !== "object") return units;
  for (const kind of Object.keys(UNIT_CHOICES)) {
    if (UNIT_CHOICES[kind].some(([code]) => code === saved[kind])) units[kind] = saved[kind];
  }
  return units;
}

export function loadUnits() {
  try {
    return chosenUnits(JSON.parse(localStorage.getItem(UNIT_KEY) || "{}"));
  } catch (e) {
    return chosenUnits(null);
  }
}
export function saveUnits(units) {
  localStorage.setItem(UNIT_KEY, JSON.stringify(units));
}

// A field's value in the chosen units: [value, text of the unit], or null when the field has
// no unit or the value is not a finite number.
export function convert(field, raw, units) {
  const v = finite(raw);
  const kind = FIELD_UNITS[field];
  if (v === null || !kind) return null;
  switch (kind) {
    case "angleRad": return units.angle === "deg" ? [v * DEG, "°"] : [v, "rad"];
    case "altitudeDown": return units.altitude === "m" ? [-v * FT_TO_M, "m alt"] : [-v, "ft alt"];
    case "length": return units.altitude === "m" ? [v * FT_TO_M, "m"] : [v, "ft"];
    case "climbDown": return units.altitude === "m" ? [-v * FT_TO_M, "m/s climb"]
                                                     : [-v * 60, "ft/min climb"];
    case "speed": return units.speed === "kmh" ? [v * KT_TO_KMH, "km/h"] : [v, "kt"];
    case "speedFps": return units.speed === "kmh" ? [v * FT_TO_M * 3.6, "km/h"]
                                                  : [v * 3600 / FT_PER_NM, "kt"];
    case "mass": return units.mass === "kg" ? [v * LB_TO_KG, "kg"] : [v, "lb"];
    case "massFlow": return units.mass === "kg" ? [v * LB_TO_KG, "kg/h"] : [v, "lb/h"];
    default: return null;
  }
}

// The converted value as the unit column shows it: whole from 100 up, else 2 or 4 decimals.
export function convertedText(field, raw, units) {
  const c = convert(field, raw, units);
  if (!c) return "";
  const digits = Math.abs(c[0]) >= 100 ? 0 : Math.abs(c[0]) >= 1 ? 2 : 4;
  return c[0].toFixed(digits) + " " + c[1];
}
