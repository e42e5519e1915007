#pragma once

// Bus calls far larger than any real client makes (10 MB texts, arrays of a million elements),
// with the answer the server gives each, and the resident size of a server process. Shared by
// the memory regression test and the memory benchmark, so both measure the same inputs.

#include "automation/busnames.h"
#include "automation/membertable.h"

#include <QByteArray>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QFile>
#include <QList>
#include <QString>
#include <QVariant>

#include <vector>

namespace zavrix::testing {

struct LargeMessage {
    QString name;
    QDBusMessage message;
    // The error name of the server's answer; empty when the call succeeds.
    QString expectedError;
};

inline constexpr qsizetype kLargeTextBytes = 10 * 1000 * 1000;
inline constexpr qsizetype kLargeArrayElements = 1000 * 1000;

inline QDBusMessage propertySet(const QString& objectPath, const QString& property,
                                const QVariant& value) {
    QDBusMessage message = QDBusMessage::createMethodCall(
        bus::kServiceName, objectPath, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Set"));
    message.setArguments(
        {QString(bus::kObjectInterface), property, QVariant::fromValue(QDBusVariant(value))});
    return message;
}

inline QDBusMessage invokeCall(const QString& objectPath, const char* memberName,
                               bus::InvokeKind kind, const QVariantList& args) {
    QDBusMessage message = QDBusMessage::createMethodCall(
        bus::kServiceName, objectPath, bus::kObjectInterface, QStringLiteral("Invoke"));
    message.setArguments({QVariant::fromValue(memberByName(memberName)->id),
                          QVariant::fromValue(static_cast<uchar>(kind)), QVariant(args)});
    return message;
}

// The inputs, each on the object at objectPath. None of them starts a server.
inline std::vector<LargeMessage> largeMessages(const QString& objectPath) {
    const QByteArray bytes(kLargeTextBytes, 'x');
    const QString text = QString::fromLatin1(bytes);
    QList<double> doubles(kLargeArrayElements, 1.5);
    QVariantList variants(kLargeArrayElements, QVariant(1.5));

    std::vector<LargeMessage> inputs{
        {QStringLiteral("Set DEDLines, 10 MB ay"),
         propertySet(objectPath, QStringLiteral("DEDLines"), bytes),
         QStringLiteral("Zavrix.Error.OutOfStringSpace")},
        {QStringLiteral("Set ClassDescription, 10 MB s"),
         propertySet(objectPath, QStringLiteral("ClassDescription"), text), QString()},
        {QStringLiteral("Invoke Bearing, 10 MB s argument"),
         invokeCall(objectPath, "Bearing", bus::InvokeKind::Method, {text}),
         QStringLiteral("Zavrix.Error.TypeMismatch")},
        {QStringLiteral("Set ShipNorth, 1e6-element ad"),
         propertySet(objectPath, QStringLiteral("ShipNorth"), QVariant::fromValue(doubles)),
         QStringLiteral("Zavrix.Error.TypeMismatch")},
        {QStringLiteral("Invoke put LightBits, 1e6-element av"),
         invokeCall(objectPath, "LightBits", bus::InvokeKind::Put, variants),
         QStringLiteral("Zavrix.Error.WrongArgumentCount")},
        {QStringLiteral("Set PFLLines, 1e6-element ay"),
         propertySet(objectPath, QStringLiteral("PFLLines"), QByteArray(kLargeArrayElements, 'y')),
         QStringLiteral("Zavrix.Error.OutOfStringSpace")},
    };
    for (LargeMessage& input : inputs)
        input.message.setAutoStartService(false);
    return inputs;
}

// A line of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 when it cannot be read.
inline qint64 statusKiB(qint64 pid, const char* field) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray prefix = QByteArray(field) + ':';
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(prefix))
            return line.mid(prefix.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

inline qint64 residentKiB(qint64 pid) {
    return statusKiB(pid, "VmRSS");
}

// Starts the peak (VmHWM) anew at the present resident size.
inline bool resetPeakResident(qint64 pid) {
    QFile clearRefs(QStringLiteral("/proc/%1/clear_refs").arg(pid));
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
}

} // namespace zavrix::testing
