#pragma once

namespace zavrix::exitcode {

// Process exit statuses, so scripts can tell what happened.
inline constexpr int Normal = 0;          // terminate button, close box, SIGINT/SIGTERM
inline constexpr int FailureShutdown = 1; // a failed load, a failed open or the fifth failed tick
inline constexpr int Usage = 2;           // bad command line
inline constexpr int Duplicate = 3;       // another instance is already running

} // namespace zavrix::exitcode
