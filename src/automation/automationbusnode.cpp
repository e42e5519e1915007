/*
 * Answers the D-Bus method calls that reach the factory path or a path below it. handleMessage
 * hands each call to dispatch, which picks the factory or one object by path; the handlers then
 * check interface, name and signature, convert the arguments and work on a ClsFlightData object or
 * the registry. Failures travel up as exceptions, and handleMessage turns them into error replies.
 * Objects live in the registry under the bus name of the client that created them, or under an
 * empty name when detached, and signals report when a client gains its first object or loses its
 * last.
 */
#include "automation/automationbusnode.h"

#include "automation/automationerror.h"
#include "automation/busnames.h"
#include "automation/busvalues.h"
#include "automation/introspection.h"

#include "common/heaptrim.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QHash>
#include <QLoggingCategory>
#include <QSequentialIterable>

#include <algorithm>

Q_LOGGING_CATEGORY(lcBus, "zavrix.automation.bus", QtWarningMsg)

namespace zavrix {
namespace {

const QString kIntrospectable = QStringLiteral("org.freedesktop.DBus.Introspectable");
const QString kProperties = QStringLiteral("org.freedesktop.DBus.Properties");

// A failure of the bus layer itself, answered with one of the standard D-Bus error names.
struct StandardError {
    // A complete D-Bus error name, put into the reply unchanged.
    QString name;
    QString message;
};

// Being noreturn lets functions with a result end in this call and lets callers use a pointer
// straight after their null check. The exception has to stay below handleMessage, which catches
// it.
[[noreturn]] void failStandard(const char* name, const QString& message) {
    throw StandardError{QString::fromLatin1(name), message};
}

// The length is passed along because a string_view need not end in a zero byte.
QString latin1(std::string_view text) {
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// Names a member in error texts with its id padded to eight hexadecimal digits: an id of 26 shows
// as 0x0000001a.
QString memberLabel(const MemberInfo& member) {
    return QStringLiteral("%1 (0x%2)")
        .arg(latin1(member.name))
        .arg(member.id, 8, 16, QLatin1Char('0'));
}

// The table is indexed by name once, on the first call. The loop must take its entries by
// reference, since the stored addresses have to point into kMembers and not at a loop copy. The
// lookup is case-sensitive, and an unknown name gives null.
const MemberInfo* memberNamed(const QString& name) {
    static const QHash<QString, const MemberInfo*> members = [] {
        QHash<QString, const MemberInfo*> byName;
        for (const auto& member : kMembers)
            byName.insert(latin1(member.name), &member);
        return byName;
    }();
    return members.value(name, nullptr);
}

// A method's name gives null too, so Get or Set on a method is answered as an unknown property.
const MemberInfo* propertyNamed(const QString& name) {
    const MemberInfo* member = memberNamed(name);
    return member && member->isProperty() ? member : nullptr;
}

const MemberInfo* methodNamed(const QString& name) {
    const MemberInfo* member = memberNamed(name);
    return member && !member->isProperty() ? member : nullptr;
}

// Compares the whole signature, so argument count and types are settled together. Handlers index
// their argument list without further checks and must call this first: a Get sent with "s" instead
// of "ss" ends here, before args[1] is read.
void requireSignature(const QDBusMessage& message, const char* signature) {
    if (message.signature() != QLatin1String(signature)) {
        throw AutomationError::typeMismatch(
            QStringLiteral("Type mismatch: %1 takes (%2), not (%3)")
                .arg(message.member(), QLatin1String(signature), message.signature()));
    }
}

// An empty interface name is accepted and means the object interface, the one place where
// properties are found.
void requireObjectInterface(const QString& interface) {
    if (!interface.isEmpty() && interface != bus::kObjectInterface)
        failStandard("org.freedesktop.DBus.Error.UnknownInterface",
                     QStringLiteral("No interface %1 here; properties are on %2")
                         .arg(interface, bus::kObjectInterface));
}

const MemberInfo& requireProperty(const QString& name) {
    const MemberInfo* property = propertyNamed(name);
    if (!property)
        failStandard("org.freedesktop.DBus.Error.UnknownProperty",
                     QStringLiteral("%1 has no property %2").arg(bus::kObjectInterface, name));
    return *property;
}

// The member must be a property, because its type is dereferenced without a check. A value that
// does not convert is refused with both the expected type and the signature that was sent, so the
// client can see what to change.
PropertyValue valueFromBus(const MemberInfo& property, const QVariant& value) {
    auto converted = fromBusValue(value, *property.type);
    if (!converted) {
        throw AutomationError::typeMismatch(
            QStringLiteral("Type mismatch: %1 takes a %2 (D-Bus \"%3\"), not \"%4\"")
                .arg(memberLabel(property), latin1(typeWord(*property.type)),
                     latin1(dbusSignature(*property.type)),
                     QLatin1String(QDBusMetaType::typeToSignature(value.metaType()))));
    }
    return std::move(*converted);
}

// Gives the element index as 16 bits, or throws a type mismatch. Whether the index lies inside the
// array is not decided here.
std::int16_t indexArgument(const MemberInfo& reader, const QVariant& value) {
    const auto index = indexFromBus(value);
    if (!index) {
        throw AutomationError::typeMismatch(
            QStringLiteral("Type mismatch: %1 takes mnElement as an integer (D-Bus \"n\")")
                .arg(memberLabel(reader)));
    }
    return *index;
}

// The elements of an "av" argument, unwrapped.
QVariantList variantList(const QVariant& argument) {
    QVariantList list;
    // QtDBus delivers an array of variants as a reader still to be walked, not as a finished list.
    // Each extraction moves the reader on by one element, so the list keeps the order of the call.
    const auto array = qvariant_cast<QDBusArgument>(argument);
    array.beginArray();
    while (!array.atEnd()) {
        QDBusVariant element;
        array >> element;
        list.append(element.variant());
    }
    array.endArray();
    return list;
}

// Has to run before a handler touches args[0], because the signature of Invoke fixes only that
// there is an array, not how many elements it has.
void requireArgumentCount(const MemberInfo& member, const QVariantList& args, int expected) {
    if (args.size() != expected) {
        throw AutomationError::wrongArgumentCount(
            QStringLiteral("Wrong number of arguments: %1 takes %2, got %3")
                .arg(memberLabel(member))
                .arg(expected)
                .arg(args.size()));
    }
}

// What a member without a result answers through Invoke: an empty "av" in the variant.
QVariant noResult() {
    // An invalid QVariant cannot be sent over D-Bus, so the empty list stands for "nothing" and
    // the reply keeps its variant type.
    return QVariant::fromValue(QDBusVariant(QVariant(QVariantList{})));
}

// Returns an invalid QVariant for FillFlightData, which handleInvoke replaces with noResult(). Any
// other method is treated as a reader with one index. Callers check the argument count first;
// value(0) yields an invalid QVariant on an empty list where args[0] would be out of range.
QVariant callMethod(ClsFlightData& object, const MemberInfo& method, const QVariantList& args) {
    if (method.action == MethodAction::FillFlightData) {
        object.FillFlightData();
        return {};
    }
    const std::int16_t index = indexArgument(method, args.value(0));
    return singleToBus(object.readRwr(method.reader, index));
}

// Beyond these a call's arguments may have taken megabytes; every call a client needs stays
// far below them (texts of 64 KiB at most are kept, arrays of a few elements are passed).
constexpr qsizetype kLargeTextUnits = 64 * 1024;
// Both limits still count as ordinary: 4096 elements are not large, 4097 are. Text is measured in
// UTF-16 units, so 65536 units already take 128 KiB.
constexpr qsizetype kLargeElementCount = 4096;

// Declared ahead because the two checks call each other: an array holds variants, and a variant
// can hold another array.
bool isLargeValue(const QVariant& value);

// Reads at most kLargeElementCount + 1 elements of an "av", so a huge one costs no more than
// a normal call before the answer is known. Any other nested D-Bus type counts as large: no
// member takes one, and its size is unknown without reading all of it.
bool isLargeArgument(const QDBusArgument& argument) {
    if (argument.currentSignature() != QLatin1String("av"))
        return true;
    bool large = false;
    qsizetype elements = 0;
    // Ended in every case: an array left open keeps its reader, and with it the whole message.
    argument.beginArray();
    while (!large && !argument.atEnd()) {
        QDBusVariant element;
        argument >> element;
        // The count goes up before the comparison, so element 4097 sets the flag and ends the loop
        // without being looked into itself. Below that, one large element is enough.
        large = ++elements > kLargeElementCount || isLargeValue(element.variant());
    }
    argument.endArray();
    return large;
}

// Variants are unwrapped until a plain type appears. Text and byte arrays are judged by length,
// and other lists by their number of elements alone, not by what the elements hold. Numbers and
// the remaining types count as small.
bool isLargeValue(const QVariant& value) {
    const QMetaType type = value.metaType();
    if (type == QMetaType::fromType<QDBusVariant>())
        return isLargeValue(qvariant_cast<QDBusVariant>(value).variant());
    if (type == QMetaType::fromType<QString>())
        return value.toString().size() > kLargeTextUnits;
    if (type == QMetaType::fromType<QByteArray>())
        return value.toByteArray().size() > kLargeTextUnits;
    if (type == QMetaType::fromType<QDBusArgument>())
        return isLargeArgument(qvariant_cast<QDBusArgument>(value));
    if (QMetaType::canView(type, QMetaType::fromType<QSequentialIterable>()))
        return value.value<QSequentialIterable>().size() > kLargeElementCount;
    return false;
}

// Stops at the first large argument, so the rest are not examined.
bool carriesLargeValues(const QDBusMessage& message) {
    const QVariantList arguments = message.arguments();
    return std::any_of(arguments.begin(), arguments.end(), isLargeValue);
}

} // namespace

// The references are kept, not copied, so state, reporter and registry must stay valid while calls
// can arrive. State and reporter are passed on to each object that Create makes.
AutomationBusNode::AutomationBusNode(const FlightDataState& state, ErrorReporter& reporter,
                                     ObjectRegistry& registry, QObject* parent)
    : QDBusVirtualObject(parent)
    , m_state(state)
    , m_reporter(reporter)
    , m_registry(registry) {}

// Accepts just the spelling that objectPath() produces, so an object has a single path: "/7" after
// the factory path gives 7, while "/07", "/0", "/7/x" and the bare factory path give nullopt.
std::optional<std::uint64_t> AutomationBusNode::objectIdFromPath(QStringView path) {
    const QString prefix = bus::kFactoryPath + QLatin1Char('/');
    if (!path.startsWith(prefix))
        return std::nullopt;
    const QStringView digits = path.mid(prefix.size());
    if (digits.isEmpty() || digits.front() == QLatin1Char('0'))
        return std::nullopt;
    // The number parser alone would be too lenient, as it also takes a sign such as "+7".
    for (const QChar c : digits) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
    }
    bool ok = false;
    const std::uint64_t id = digits.toULongLong(&ok);
    // Digits alone do not make a valid id: 18446744073709551616, one more than 64 bits can hold,
    // fails the conversion and gives nullopt.
    return ok ? std::optional(id) : std::nullopt;
}

QString AutomationBusNode::objectPath(std::uint64_t id) {
    return bus::kFactoryPath + QLatin1Char('/') + QString::number(id);
}

QString AutomationBusNode::introspect(const QString& path) const {
    // Only used when the connection builds a document itself; handleMessage answers
    // Introspect directly.
    return path == bus::kFactoryPath ? QString() : objectInterfaceXml();
}

// Returning false leaves a message to QtDBus; true means it has been dealt with here. That
// includes failed calls, since their error reply is already on its way and a second answer must
// not follow.
bool AutomationBusNode::handleMessage(const QDBusMessage& message,
                                      const QDBusConnection& connection) {
    if (message.type() != QDBusMessage::MethodCallMessage)
        return false;
    const bool large = carriesLargeValues(message);
    QDBusMessage reply;
    // No exception may leave this function, because the caller is Qt's message delivery. Each
    // handler below therefore ends with a reply of its own.
    try {
        reply = dispatch(message);
    } catch (const AutomationError& error) {
        reply = message.createErrorReply(error.name, error.message());
    } catch (const FailureError& error) {
        // A failure raised by a member carries a number, and the D-Bus error name is derived from
        // it.
        const AutomationError automationError = AutomationError::fromFailure(error.failure());
        reply = message.createErrorReply(automationError.name, automationError.message());
    } catch (const StandardError& error) {
        reply = message.createErrorReply(error.name, error.message);
    } catch (...) {
        // Must be called inside the catch block, while there still is a current exception to
        // describe. This is the branch that logs, as the error was not one of the expected kinds.
        const Failure failure = failureFromCurrentException(QStringLiteral("Zavrix"));
        const AutomationError automationError = AutomationError::fromFailure(failure);
        qCWarning(lcBus).noquote() << "call" << message.member() << "on" << message.path()
                                   << "failed:" << failure.description;
        reply = message.createErrorReply(automationError.name, automationError.message());
    }
    // A caller may ask for no reply. The call has been carried out all the same, and its result or
    // error is dropped.
    if (message.isReplyRequired() && !connection.send(reply)) {
        qCWarning(lcBus).noquote() << "could not send the reply to" << message.member() << "of"
                                   << message.service() << ":" << connection.lastError().message();
    }
    // Its buffers are gone once the call is over; a trim gives the pages back then. Only after
    // large calls: a trim walks the whole heap, which costs every ordinary call tens of
    // microseconds once released objects have left holes.
    if (large)
        trimHeapSoon();
    return true;
}

// The factory path is compared first, then the rest must parse as an object path. Whether an
// object with that id exists is left to handleObject.
QDBusMessage AutomationBusNode::dispatch(const QDBusMessage& message) {
    const QString path = message.path();
    if (path == bus::kFactoryPath)
        return handleFactory(message);
    if (const auto id = objectIdFromPath(path))
        return handleObject(message, *id);
    failStandard("org.freedesktop.DBus.Error.UnknownObject",
                 QStringLiteral("No object at %1").arg(path));
}

QDBusMessage AutomationBusNode::handleFactory(const QDBusMessage& message) {
    const QString interface = message.interface();
    const QString member = message.member();
    // D-Bus lets a caller leave out the interface, so an empty one matches as well. Create or
    // CreateDetached with arguments fails the signature test and ends as an unknown method, whose
    // text shows the signature sent.
    if ((interface.isEmpty() || interface == bus::kFactoryInterface) &&
        message.signature().isEmpty()) {
        if (member == QLatin1String("Create")) {
            // The sender's bus name becomes the owner. Without one, the object could not be freed
            // when its client leaves, so Create refuses.
            const QString owner = message.service();
            if (owner.isEmpty())
                failStandard("org.freedesktop.DBus.Error.NotSupported",
                             QStringLiteral("Create needs a caller with a bus name"));
            return createObject(message, owner);
        }
        // An empty owner marks a detached object: it outlives its creator's connection and goes on
        // an explicit Release or when the host stops.
        if (member == QLatin1String("CreateDetached"))
            return createObject(message, QString());
    }
    if ((interface.isEmpty() || interface == kIntrospectable) &&
        member == QLatin1String("Introspect"))
        return message.createReply(factoryIntrospection(m_registry.ids()));
    // The factory has no properties, so GetAll answers an empty map, while Get and Set fall
    // through to the unknown method error.
    if (interface == kProperties && member == QLatin1String("GetAll"))
        return message.createReply(QVariant::fromValue(QVariantMap{}));
    failStandard("org.freedesktop.DBus.Error.UnknownMethod",
                 QStringLiteral("No method %1.%2(%3) on %4")
                     .arg(interface, member, message.signature(), message.path()));
}

// The registry decides whether there is room, and an empty id means refusal. The total limit is
// tested first, so a client learns whether all clients together or it alone must release
// something.
QDBusMessage AutomationBusNode::createObject(const QDBusMessage& message, const QString& owner) {
    auto object = std::make_shared<ClsFlightData>(m_state, m_reporter);
    const auto id = m_registry.add(owner, std::move(object));
    if (!id && m_registry.isFull()) {
        throw AutomationError::tooManyObjects(
            QStringLiteral("Cannot create object: all clients together hold %1 objects, the "
                           "most this server keeps; release some first")
                .arg(m_registry.capTotal()));
    }
    if (!id) {
        throw AutomationError::tooManyObjects(
            QStringLiteral("Cannot create object: %1 already holds %2 objects; release some first")
                .arg(owner.isEmpty() ? QStringLiteral("the detached pool") : owner)
                .arg(m_registry.capPerOwner()));
    }
    // The count is taken after the add, so 1 means the owner had no objects before. A second
    // Create sees 2 and does not start another watch; after releasing everything, the next Create
    // signals again.
    if (!owner.isEmpty() && m_registry.countOf(owner) == 1)
        emit ownerAdded(owner);
    emit objectCountChanged(m_registry.count());
    return message.createReply(QVariant::fromValue(QDBusObjectPath(objectPath(*id))));
}

// An object with an owner can be released by that owner alone. A detached object has an empty
// owner and can be released by any client.
QDBusMessage AutomationBusNode::releaseObject(const QDBusMessage& message, std::uint64_t id) {
    const QString owner = m_registry.ownerOf(id).value_or(QString());
    if (!owner.isEmpty() && owner != message.service())
        failStandard("org.freedesktop.DBus.Error.AccessDenied",
                     QStringLiteral("%1 belongs to %2; only its creator can release it")
                         .arg(objectPath(id), owner));
    // The entry goes at once, but handleObject still holds the object until this call returns.
    m_registry.remove(id);
    // With the last object gone there is nothing left to free when the client leaves, so the watch
    // can end.
    if (!owner.isEmpty() && m_registry.countOf(owner) == 0)
        emit ownerGone(owner);
    emit objectCountChanged(m_registry.count());
    return message.createReply();
}

void AutomationBusNode::releaseOwner(const QString& owner) {
    // The empty name stands for the detached objects, which must not go when some client leaves.
    if (owner.isEmpty())
        return;
    const int removed = m_registry.removeOwner(owner);
    // Sent even when nothing was removed, so that a watch still set for this name ends. Being
    // called twice for one owner does no harm: the second time frees nothing and reports no new
    // count.
    emit ownerGone(owner);
    if (removed > 0) {
        qCDebug(lcBus).noquote() << owner << "left the bus; freed" << removed << "objects";
        emit objectCountChanged(m_registry.count());
    }
}

QDBusMessage AutomationBusNode::handleObject(const QDBusMessage& message, std::uint64_t id) {
    // Held for the whole call: a Release or the owner leaving while this call waits in a
    // nested event loop (an error report on the screen) must not free the object under it.
    const std::shared_ptr<ClsFlightData> object = m_registry.find(id);
    if (!object)
        failStandard("org.freedesktop.DBus.Error.UnknownObject",
                     QStringLiteral("No object at %1 (released, or its creator left the bus)")
                         .arg(message.path()));

    const QString interface = message.interface();
    const QString member = message.member();
    // Property calls must name their interface. With an empty one, Get is looked up among the
    // methods below instead.
    if (interface == kProperties)
        return handleProperties(message, *object);
    if ((interface.isEmpty() || interface == kIntrospectable) &&
        member == QLatin1String("Introspect"))
        return message.createReply(objectIntrospection());
    if (!interface.isEmpty() && interface != bus::kObjectInterface)
        failStandard("org.freedesktop.DBus.Error.UnknownInterface",
                     QStringLiteral("No interface %1 on %2").arg(interface, message.path()));

    if (member == QLatin1String("Invoke"))
        return handleInvoke(message, *object);
    if (member == QLatin1String("Release")) {
        requireSignature(message, "");
        return releaseObject(message, id);
    }
    // Property names are not found here, so calling one like a method ends in the unknown method
    // error.
    if (const MemberInfo* method = methodNamed(member)) {
        if (method->action == MethodAction::FillFlightData) {
            requireSignature(message, "");
            object->FillFlightData();
            return message.createReply();
        }
        // A direct call must send the index as exactly "n". Its result goes back as a plain value,
        // whereas Invoke wraps it in a variant.
        requireSignature(message, "n");
        return message.createReply(callMethod(*object, *method, message.arguments()));
    }
    failStandard("org.freedesktop.DBus.Error.UnknownMethod",
                 QStringLiteral("No method %1 on %2").arg(member, message.path()));
}

QDBusMessage AutomationBusNode::handleProperties(const QDBusMessage& message,
                                                 ClsFlightData& object) {
    const QString member = message.member();
    const QVariantList args = message.arguments();
    if (member == QLatin1String("Get")) {
        requireSignature(message, "ss");
        requireObjectInterface(args[0].toString());
        const MemberInfo& property = requireProperty(args[1].toString());
        return message.createReply(
            QVariant::fromValue(QDBusVariant(toBusValue(object.get(property)))));
    }
    // The value is converted before put is called, so a type mismatch leaves the object as it was.
    if (member == QLatin1String("Set")) {
        requireSignature(message, "ssv");
        requireObjectInterface(args[0].toString());
        const MemberInfo& property = requireProperty(args[1].toString());
        object.put(property,
                   valueFromBus(property, qvariant_cast<QDBusVariant>(args[2]).variant()));
        return message.createReply();
    }
    if (member == QLatin1String("GetAll")) {
        requireSignature(message, "s");
        requireObjectInterface(args[0].toString());
        QVariantMap values;
        // Walks the whole member table and skips the methods. If reading one property throws, the
        // entire GetAll fails and no partial map is sent.
        for (const auto& property : kMembers) {
            if (property.isProperty())
                values.insert(latin1(property.name), toBusValue(object.get(property)));
        }
        return message.createReply(QVariant::fromValue(values));
    }
    failStandard("org.freedesktop.DBus.Error.UnknownMethod",
                 QStringLiteral("No method %1.%2").arg(kProperties, member));
}

// Calls a member by number: the arguments are the member id, the kind of access and an array of
// values. The order of checks decides the error a client sees: first the id, then whether the kind
// fits the member, then the argument count, then the value's type.
QDBusMessage AutomationBusNode::handleInvoke(const QDBusMessage& message, ClsFlightData& object) {
    requireSignature(message, "uyav");
    const QVariantList callArgs = message.arguments();
    const auto memberId = static_cast<std::uint32_t>(callArgs[0].toUInt());
    const auto kind = static_cast<std::uint8_t>(callArgs[1].value<uchar>());
    const QVariantList args = variantList(callArgs[2]);

    const MemberInfo* member = memberById(memberId);
    if (!member) {
        throw AutomationError::unknownMember(
            QStringLiteral("Object doesn't support this property or method: no member has id 0x%1")
                .arg(memberId, 8, 16, QLatin1Char('0')));
    }
    // Builds the error and leaves the throw to the caller. It uses member without a test and so
    // may run only after the null check above.
    const auto wrongKind = [&](const char* what) {
        return AutomationError::wrongKind(
            automationerr::UnsupportedMember,
            QStringLiteral("Object doesn't support this property or method: %1 %2")
                .arg(memberLabel(*member), QLatin1String(what)));
    };

    // The byte comes from the client and may match no enumerator. Such a value, for example 3,
    // passes all cases and reaches the throw after the switch.
    switch (static_cast<bus::InvokeKind>(kind)) {
    case bus::InvokeKind::Get:
        if (!member->isProperty())
            throw wrongKind("is a method; call it with kind 1");
        requireArgumentCount(*member, args, 0);
        return message.createReply(
            QVariant::fromValue(QDBusVariant(toBusValue(object.get(*member)))));
    case bus::InvokeKind::Put:
        if (!member->isProperty())
            throw wrongKind("is a method; call it with kind 1");
        requireArgumentCount(*member, args, 1);
        object.put(*member, valueFromBus(*member, args[0]));
        return message.createReply(noResult());
    case bus::InvokeKind::Method: {
        if (member->isProperty())
            throw wrongKind("is a property; read it with kind 2 or write it with kind 4");
        // A method with a parameter type takes one argument, any other takes none.
        requireArgumentCount(*member, args, member->parameterType ? 1 : 0);
        const QVariant result = callMethod(object, *member, args);
        // An invalid result means the method returns nothing. The reply still needs its variant,
        // so noResult() fills it.
        return message.createReply(result.isValid() ? QVariant::fromValue(QDBusVariant(result))
                                                    : noResult());
    }
    }
    throw AutomationError::wrongKind(
        automationerr::InvalidCall,
        QStringLiteral("Invalid procedure call or argument: kind %1 is none of 1 (method), "
                       "2 (get), 4 (put)")
            .arg(kind));
}

} // namespace zavrix
