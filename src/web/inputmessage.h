#pragma once

#include "common/parsed.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace zavrix {

// What a page or a script sends to press the simulator's controls, as a request body of
// POST /api/input or a message on /api/stream:
//   {"press":"SimICPTILS"}                      press and let go
//   {"hold":"SimTrimNoseDown","down":true}      hold down (false: let go)
//   {"token":"..."}                             the stream's first message: who is writing
// Either may carry "id" (a string of up to 64 characters or a number), given back in the answer
// so that a page matches answers to presses. The JSON is read strictly: one flat object, no
// member twice, no member this service does not know, nothing after it.
struct InputMessage {
    enum class Kind { Press, Hold, Token };
    Kind kind = Kind::Press;
    QString action;    // Press, Hold
    bool down = false; // Hold
    QByteArray token;  // Token
    // The id as its JSON text ("7", "\"a\""), to be written back as it came.
    std::optional<QByteArray> idJson;
};

Parsed<InputMessage> parseInputMessage(QByteArrayView json);

// The body of POST /api/pair: empty or {} asks for a code; {"code":"123456"} confirms one.
// nullopt: asks.
Parsed<std::optional<QString>> parsePairingRequest(QByteArrayView json);

// A JSON string of text (quotes, escapes), for answers.
QByteArray jsonString(const QString& text);

} // namespace zavrix
