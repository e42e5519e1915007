#pragma once

#include "common/parsed.h"

#include <QString>

namespace zavrix {

// The longest area name a replay from the web takes (characters): the simulator's own name is
// 22, a test setup's a few more.
inline constexpr qsizetype kMaxReplayAreaChars = 64;

// An area name as a page or a script gives it ("FalconSharedMemoryArea-replay"): letters,
// digits, '.', '_' and '-', not starting with '.', at most kMaxReplayAreaChars. A leading '/'
// is taken and dropped; no other is.
Parsed<QString> parseReplayAreaName(const QString& text);

// Who writes the area of that name (without its '/'), as far as a replay into it cares.
enum class AreaWriterKind {
    None,  // there is no such area
    Feed,  // zavrix-feed writes it: it holds the feed's lock (tools/feed/areawriter.h)
    Other, // it is there and no feed holds it: a simulator's, a bridge's, or one left behind
};

// Looks without blocking or following a link (a FIFO or a link under the name is Other: no
// replay goes there either). Fails with the reason when the area cannot be looked at.
Parsed<AreaWriterKind> areaWriterOf(const QString& name);

} // namespace zavrix
