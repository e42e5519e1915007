/*
 * Generates the XML that describes the automation object and its factory to D-Bus clients. The
 * object's interface is produced row by row from kMembers, with ids and operation numbers added as
 * annotations, and closed with two methods the table does not hold. objectIntrospection wraps that
 * interface in a complete document; both strings are built on first use and kept, since the table
 * is constant. The factory's document is assembled on each call because its list of children
 * varies.
 */
#include "automation/introspection.h"

#include "automation/busnames.h"
#include "automation/membertable.h"

namespace zavrix {
namespace {

const QString kDocType = QStringLiteral(
    "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n");

// Shared by the object and the factory documents, and indented to sit directly inside their node
// element. PropertiesChanged belongs to the standard Properties interface, so it is listed
// although the object's own interface is annotated as not emitting it.
const QString kStandardInterfaces =
    QStringLiteral("  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
                   "    <method name=\"Introspect\"><arg name=\"xml_data\" type=\"s\" "
                   "direction=\"out\"/></method>\n"
                   "  </interface>\n"
                   "  <interface name=\"org.freedesktop.DBus.Properties\">\n"
                   "    <method name=\"Get\">\n"
                   "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
                   "      <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
                   "      <arg name=\"value\" type=\"v\" direction=\"out\"/>\n"
                   "    </method>\n"
                   "    <method name=\"Set\">\n"
                   "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
                   "      <arg name=\"property_name\" type=\"s\" direction=\"in\"/>\n"
                   "      <arg name=\"value\" type=\"v\" direction=\"in\"/>\n"
                   "    </method>\n"
                   "    <method name=\"GetAll\">\n"
                   "      <arg name=\"interface_name\" type=\"s\" direction=\"in\"/>\n"
                   "      <arg name=\"values\" type=\"a{sv}\" direction=\"out\"/>\n"
                   "    </method>\n"
                   "    <signal name=\"PropertiesChanged\">\n"
                   "      <arg name=\"interface_name\" type=\"s\"/>\n"
                   "      <arg name=\"changed_properties\" type=\"a{sv}\"/>\n"
                   "      <arg name=\"invalidated_properties\" type=\"as\"/>\n"
                   "    </signal>\n"
                   "  </interface>\n"
                   "  <interface name=\"org.freedesktop.DBus.Peer\">\n"
                   "    <method name=\"Ping\"/>\n"
                   "    <method name=\"GetMachineId\"><arg name=\"machine_uuid\" type=\"s\" "
                   "direction=\"out\"/></method>\n"
                   "  </interface>\n");

// The length is passed along because a string_view need not end in a NUL.
QString latin1(std::string_view text) {
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// Both arguments go into one arg call, which replaces the markers in a single pass, so a percent
// sign in value is not taken for a marker. Nothing is escaped: value must be free of quotes,
// ampersands and angle brackets, as the table's names, the type words and the numbers are.
QString annotation(const QString& indent, const char* name, const QString& value) {
    return indent + QStringLiteral("<annotation name=\"%1\" value=\"%2\"/>\n")
                        .arg(QLatin1String(name), value);
}

// Pads to eight lowercase hex digits, so ids have equal width: 0x51 would become 0x00000051.
QString hexId(std::uint32_t id) {
    return QStringLiteral("0x%1").arg(id, 8, 16, QLatin1Char('0'));
}

// Expects a property row: the type and both operation indexes are dereferenced unchecked, and a
// method has no put or get index. Live properties are declared readwrite too, because put accepts
// a write to them and drops it.
QString propertyXml(const MemberInfo& member) {
    const QString inner = QStringLiteral("      ");
    QString xml = QStringLiteral("    <property name=\"%1\" type=\"%2\" access=\"readwrite\">\n")
                      .arg(latin1(member.name), latin1(dbusSignature(*member.type)));
    xml += annotation(inner, "Zavrix.MemberId", hexId(member.id));
    // The signature alone cannot tell this: a single travels as "d", which by itself means a
    // 64-bit double.
    xml += annotation(inner, "Zavrix.Type", latin1(typeWord(*member.type)));
    xml += annotation(inner, "Zavrix.WriteParameter", latin1(member.parameter));
    // Put and get numbers are neighbours: ShipEast, in row 1, has 2 for its put and 3 for its get.
    xml += annotation(inner, "Zavrix.PutOperation",
                      QString::number(*operationIndex(member, OperationKind::Put)));
    xml += annotation(inner, "Zavrix.GetOperation",
                      QString::number(*operationIndex(member, OperationKind::Get)));
    // Marks Zavrixy, FalconVersion and ClassDescription, whose reads do not come from the object's
    // storage.
    if (!member.isStored())
        xml += annotation(inner, "Zavrix.ServerState", QStringLiteral("true"));
    // Also per property: some tools read this annotation only there.
    xml += annotation(inner, "org.freedesktop.DBus.Property.EmitsChangedSignal",
                      QStringLiteral("false"));
    return xml + QStringLiteral("    </property>\n");
}

// A missing parameter type or result type leaves out the matching arg element. FillFlightData has
// neither and gets just its two annotations, while Bearing gets an "n" input named mnElement and a
// "d" result.
QString methodXml(const MemberInfo& member) {
    const QString inner = QStringLiteral("      ");
    QString xml = QStringLiteral("    <method name=\"%1\">\n").arg(latin1(member.name));
    if (member.parameterType) {
        xml += inner +
               QStringLiteral("<arg name=\"%1\" type=\"%2\" direction=\"in\"/>\n")
                   .arg(latin1(member.parameter), latin1(dbusSignature(*member.parameterType)));
    }
    if (member.type) {
        xml += inner + QStringLiteral("<arg name=\"result\" type=\"%1\" direction=\"out\"/>\n")
                           .arg(latin1(dbusSignature(*member.type)));
        xml += annotation(inner, "Zavrix.Type", latin1(typeWord(*member.type)));
    }
    xml += annotation(inner, "Zavrix.MemberId", hexId(member.id));
    // Methods are numbered after the 162 property operations: FillFlightData is 162, Bearing 163.
    xml += annotation(inner, "Zavrix.Operation",
                      QString::number(*operationIndex(member, OperationKind::Call)));
    return xml + QStringLiteral("    </method>\n");
}

QString buildObjectInterfaceXml() {
    QString xml = QStringLiteral("  <interface name=\"%1\">\n").arg(bus::kObjectInterface);
    // Values change through FillFlightData without any signal; clients read when they want.
    xml += annotation(QStringLiteral("    "), "org.freedesktop.DBus.Property.EmitsChangedSignal",
                      QStringLiteral("false"));
    // Walking the table in order makes the document list members in the same order as their
    // operation numbers.
    for (const auto& member : kMembers)
        xml += member.isProperty() ? propertyXml(member) : methodXml(member);
    // Release and Invoke have no row in kMembers, so they carry no member id or operation number
    // and are written out by hand. Invoke takes a member id, a kind byte and a list of variants,
    // and returns one variant.
    xml += QStringLiteral("    <method name=\"Release\"/>\n"
                          "    <method name=\"Invoke\">\n"
                          "      <arg name=\"memberId\" type=\"u\" direction=\"in\"/>\n"
                          "      <arg name=\"kind\" type=\"y\" direction=\"in\"/>\n"
                          "      <arg name=\"args\" type=\"av\" direction=\"in\"/>\n"
                          "      <arg name=\"result\" type=\"v\" direction=\"out\"/>\n"
                          "    </method>\n"
                          "  </interface>\n");
    return xml;
}

} // namespace

QString objectInterfaceXml() {
    // A function-local static is initialised once even when several threads make the first call.
    // The copies handed out share its text through QString's implicit sharing.
    static const QString xml = buildObjectInterfaceXml();
    return xml;
}

QString objectIntrospection() {
    static const QString xml = kDocType + QStringLiteral("<node>\n") + objectInterfaceXml() +
                               kStandardInterfaces + QStringLiteral("</node>\n");
    return xml;
}

// Ids are written in decimal as relative node names, so 7 gives a child named "7". The order is
// the caller's, and an empty list leaves a document with the interfaces alone.
QString factoryIntrospection(const std::vector<std::uint64_t>& children) {
    QString xml = kDocType + QStringLiteral("<node>\n");
    xml += QStringLiteral("  <interface name=\"%1\">\n"
                          "    <method name=\"Create\">\n"
                          "      <arg name=\"object\" type=\"o\" direction=\"out\"/>\n"
                          "    </method>\n"
                          "    <method name=\"CreateDetached\">\n"
                          "      <arg name=\"object\" type=\"o\" direction=\"out\"/>\n"
                          "    </method>\n"
                          "  </interface>\n")
               .arg(bus::kFactoryInterface);
    xml += kStandardInterfaces;
    for (const std::uint64_t id : children)
        xml += QStringLiteral("  <node name=\"%1\"/>\n").arg(id);
    return xml + QStringLiteral("</node>\n");
}

} // namespace zavrix
