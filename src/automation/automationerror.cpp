/*
 * Builds the errors that bus clients receive by pairing a failure number with a D-Bus error name
 * and a description. Four of the factories go through make(), which takes the name from one table,
 * so number and name stay in step. The other two set the name themselves.
 */
#include "automation/automationerror.h"

#include <array>
#include <utility>

namespace zavrix {
namespace {

struct NamedNumber {
    qint32 number;
    const char* name;
};

// The lookup stops at the first match, so a number listed twice would only ever yield its first
// name. The array size must equal the number of rows: a missing row would leave an entry with
// number 0 and a null name, which a lookup of 0 would then find.
constexpr std::array<NamedNumber, 10> kErrorNames{{
    {automationerr::InvalidCall, "Zavrix.Error.WrongKind"},
    {errnum::Overflow, "Zavrix.Error.Overflow"},
    {errnum::OutOfMemory, "Zavrix.Error.OutOfMemory"},
    {errnum::SubscriptOutOfRange, "Zavrix.Error.SubscriptOutOfRange"},
    {automationerr::TypeMismatch, "Zavrix.Error.TypeMismatch"},
    {automationerr::OutOfStringSpace, "Zavrix.Error.OutOfStringSpace"},
    {errnum::InternalError, "Zavrix.Error.InternalError"},
    {automationerr::CannotCreateObject, "Zavrix.Error.TooManyObjects"},
    {automationerr::UnsupportedMember, "Zavrix.Error.UnknownMember"},
    {automationerr::WrongArgumentCount, "Zavrix.Error.WrongArgumentCount"},
}};

AutomationError make(qint32 number, QString description) {
    return {errorNameForNumber(number), number, std::move(description)};
}

} // namespace

QString errorNameForNumber(qint32 number) {
    for (const auto& entry : kErrorNames) {
        if (entry.number == number)
            return QString::fromLatin1(entry.name);
    }
    // A number without a row still gets a usable error name, and the client can read the number
    // itself from the message.
    return QStringLiteral("Zavrix.Error.Failed");
}

AutomationError AutomationError::fromFailure(const Failure& failure) {
    return make(failure.number, failure.description);
}

AutomationError AutomationError::unknownMember(const QString& description) {
    return {QStringLiteral("Zavrix.Error.UnknownMember"), automationerr::UnsupportedMember,
            description};
}

// The name is fixed here because the number alone cannot give it: 438 would come out of the table
// as UnknownMember, while 5 would give WrongKind either way.
AutomationError AutomationError::wrongKind(qint32 number, const QString& description) {
    return {QStringLiteral("Zavrix.Error.WrongKind"), number, description};
}

AutomationError AutomationError::typeMismatch(const QString& description) {
    return make(automationerr::TypeMismatch, description);
}

AutomationError AutomationError::wrongArgumentCount(const QString& description) {
    return make(automationerr::WrongArgumentCount, description);
}

AutomationError AutomationError::tooManyObjects(const QString& description) {
    return make(automationerr::CannotCreateObject, description);
}

} // namespace zavrix
