// Which record fields the overview shows where, by the names of the record layouts (/api/fields
// lists them per memory model). A name a model lacks is left out on that model's page.

export const GROUPS = [
  ["Position and motion", ["ShipNorth", "ShipEast", "ShipDown", "ShipNorthRate", "ShipEastRate",
    "ShipDownRate", "Alpha", "Beta", "Gamma", "Pitch", "Roll", "Yaw", "Mach", "KIAS", "VT", "GS",
    "WindOffset"]],
  ["Engine and fuel", ["NozzlePos", "NozzlePos2", "RPM", "RPM2", "FTIT", "FTIT2", "OilPressure",
    "OilPressure2", "InternalFuel", "ExternalFuel", "FuelFlow", "EPUFuel", "FWDFuel", "AFTFuel",
    "Total"]],
  ["Gear, brakes, trim, countermeasures", ["GearPos", "NoseGearPos", "LeftGearPos",
    "RightGearPos", "SpeedBrake", "TrimPitch", "TrimRoll", "TrimYaw", "ChaffCount",
    "FlareCount"]],
  ["Navigation", ["AdiIlsHorPos", "AdiIlsVerPos", "CourseState", "HeadingState", "TotalStates",
    "CourseDeviation", "DesiredCourse", "DistanceToBeacon", "BearingToBeacon", "CurrentHeading",
    "DesiredHeading", "DeviationLimit", "HalfDeviationLimit", "LocalizerCourse", "AirBaseX",
    "AirBaseY", "TotalValues", "UFCTChan", "AUXTChan"]],
  ["Head", ["HeadPitch", "HeadRoll", "HeadYaw"]],
  ["Lights and bits", ["LightBits", "LightBits2", "LightBits3", "HSIBits", "LightBitsSet",
    "LightBits2Set", "LightBits3Set", "HSISet", "VersionNum"]],
];
// Longs that are sets of bits: shown as 8 hex digits.
export const BIT_FIELDS = new Set(["LightBits", "LightBits2", "LightBits3", "HSIBits",
  "LightBitsSet", "LightBits2Set", "LightBits3Set", "HSISet"]);
// The contact arrays: the RWR table's columns, not rows of the values tables.
export const RWR_ARRAYS = ["RWRObjectCode", "Bearing", "Lethality", "Selected", "MissileLaunch",
  "MissileActivity", "RWRObjectSpare"];
export const TEXTS = ["DEDLines", "Invert", "PFLLines", "PFLInvert"];

// The plots follow their fields on a stream of their own, with deadbands below what a 160 px
// plot can show (the server still sends the exact value once a field stops moving); the
// displays and instruments take every change on the main stream.
export const PLOT_HZ = 30;
export const PLOT_DEADBANDS = {
  KIAS: 0.05, VT: 0.05, Mach: 0.0005, ShipDown: 0.5, ShipDownRate: 0.05, ShipNorth: 0.5,
  ShipEast: 0.5, Alpha: 0.01, Beta: 0.01, Gamma: 0.0001, Pitch: 0.0001, Roll: 0.0001,
  Yaw: 0.0001, GS: 0.005, RPM: 0.05, RPM2: 0.05, FTIT: 0.005, FTIT2: 0.005, NozzlePos: 0.001,
  NozzlePos2: 0.001, FuelFlow: 5, InternalFuel: 1, ExternalFuel: 1, FWDFuel: 1, AFTFuel: 1,
  Total: 1, CurrentHeading: 0.05, OilPressure: 0.05, OilPressure2: 0.05,
};
