// The client of zavrix.js for pages written as modules (the built-in ones among them):
//   import { connect, number } from "/zavrix-module.js";
// zavrix.js itself stays a classic script for plain script tags; imported here it runs as a
// module and leaves its one global, which this file hands on as exports.
import "./zavrix.js";

const client = globalThis.Zavrix;

export const { connect, staleReason, streamQuery, number } = client;
export default client;
