#pragma once

#include "common/failure.h"

#include <QString>

namespace zavrix {

// Numbers of the errors the automation layer raises, in the automation world's numbering that
// clients of the class already know (errnum in failure.h holds the ones shared program-wide).
namespace automationerr {
inline constexpr qint32 InvalidCall = 5;          // a kind that is not get, put or method
inline constexpr qint32 TypeMismatch = 13;        // an argument of the wrong type
inline constexpr qint32 OutOfStringSpace = 14;    // a written text longer than the server keeps
inline constexpr qint32 CannotCreateObject = 429; // the client's object limit is reached
inline constexpr qint32 UnsupportedMember = 438;  // no such member id, or not as that kind
inline constexpr qint32 WrongArgumentCount = 450; // too many or too few arguments
} // namespace automationerr

// An error as a bus client sees it: the D-Bus error name says what went wrong in a word
// ("Zavrix.Error.SubscriptOutOfRange"), the message carries "<number>: <description>"
// ("9: Subscript out of range").
struct AutomationError {
    QString name;
    qint32 number = 0;
    QString description;

    QString message() const { return QString::number(number) + QStringLiteral(": ") + description; }

    // A member's failure: the name follows from the number.
    static AutomationError fromFailure(const Failure& failure);
    static AutomationError unknownMember(const QString& description);
    // A kind other than get, put or method (5), or one the member does not have (438).
    static AutomationError wrongKind(qint32 number, const QString& description);
    static AutomationError typeMismatch(const QString& description);
    static AutomationError wrongArgumentCount(const QString& description);
    static AutomationError tooManyObjects(const QString& description);
};

// "Zavrix.Error.SubscriptOutOfRange" for 9 and so on; "Zavrix.Error.Failed" for numbers
// without a name of their own.
QString errorNameForNumber(qint32 number);

} // namespace zavrix
