/*
 * Converts property values to and from the QVariants carried on the bus. A Single travels as a
 * double, converted through its bit pattern in both directions. Reading is strict: the variant
 * must hold exactly the expected type, otherwise the result is nullopt and no conversion is tried.
 */
#include "automation/busvalues.h"

#include "common/overloaded.h"

#include <bit>

namespace zavrix {
namespace {

// The stored value itself, without QVariant's conversions.
template <class T> const T& payload(const QVariant& value) {
    // T must be the exact stored type, because the cast is unchecked; callers test with holds()
    // first.
    return *static_cast<const T*>(value.constData());
}

bool holds(const QVariant& value, QMetaType::Type type) {
    return value.metaType().id() == static_cast<int>(type);
}

} // namespace

QVariant singleToBus(SingleBits single) {
    // widenSingle supplies the 64 bits of the double and bit_cast only relabels them, so no
    // floating-point conversion here can alter a NaN's bits.
    return QVariant(std::bit_cast<double>(widenSingle(single.bits)));
}

QVariant toBusValue(const PropertyValue& value) {
    return std::visit(Overloaded{
                          [](SingleBits single) { return singleToBus(single); },
                          [](std::int32_t number) { return QVariant(number); },
                          [](bool flag) { return QVariant(flag); },
                          [](const QString& text) { return QVariant(text); },
                          [](const QByteArray& bytes) { return QVariant(bytes); },
                      },
                      value);
}

std::optional<PropertyValue> fromBusValue(const QVariant& value, ValueType type) {
    switch (type) {
    case ValueType::Single:
        if (holds(value, QMetaType::Double))
            return SingleBits{narrowToSingle(std::bit_cast<std::uint64_t>(payload<double>(value)))};
        break;
    case ValueType::Long:
        // An int 5 is accepted for a Long, but a double 5.0 or a short 5 gives nullopt.
        if (holds(value, QMetaType::Int))
            return static_cast<std::int32_t>(payload<int>(value));
        break;
    case ValueType::Boolean:
        if (holds(value, QMetaType::Bool))
            return payload<bool>(value);
        break;
    case ValueType::Text:
        if (holds(value, QMetaType::QString))
            return payload<QString>(value);
        break;
    case ValueType::RecordText:
        if (holds(value, QMetaType::QByteArray))
            return payload<QByteArray>(value);
        break;
    // No bus value is accepted for this type, so the result is nullopt whatever the variant holds.
    case ValueType::Integer:
        break;
    }
    return std::nullopt;
}

// Only a 16-bit value counts as an index; an int 3 is refused even though it would fit.
std::optional<std::int16_t> indexFromBus(const QVariant& value) {
    if (holds(value, QMetaType::Short))
        return static_cast<std::int16_t>(payload<short>(value));
    return std::nullopt;
}

} // namespace zavrix
