#pragma once

#include "common/parsed.h"

#include <QByteArrayView>
#include <QString>

namespace zavrix {

// The speeds zavrix-feed --speed takes.
inline constexpr double kMinWebReplaySpeed = 0.01;
inline constexpr double kMaxWebReplaySpeed = 100.0;

// The body of POST /api/replay:
//   {"recording":"flight-2027-01-03T08-55-14.zrec","area":"FalconSharedMemoryArea-replay",
//    "speed":2,"loop":true}
// recording is required; area defaults to kDefaultReplayArea, speed to 1, loop to false. One
// JSON object, no member this service does not know.
struct ReplayRequest {
    QString recording;
    QString area; // without its leading '/' (replayarea.h)
    double speed = 1.0;
    bool loop = false;
};

inline const QString kDefaultReplayArea = QStringLiteral("FalconSharedMemoryArea-replay");

Parsed<ReplayRequest> parseReplayRequest(QByteArrayView json);

// The speed as zavrix-feed --speed reads it: a fixed-point decimal ("0.5", "2").
QString speedArgument(double speed);

} // namespace zavrix
