#pragma once

#include <QString>

#include <cstdint>
#include <vector>

namespace zavrix {

// Introspection data generated from the member table. Every member of the class carries its
// member id ("Zavrix.MemberId"), its type word ("Zavrix.Type") and its place in the operation
// order ("Zavrix.PutOperation"/"Zavrix.GetOperation" or "Zavrix.Operation"); properties also
// carry the name of their write's value parameter ("Zavrix.WriteParameter").

// The <interface> element of Zavrix._clsFlightData.
QString objectInterfaceXml();
// A whole introspection document for an object node.
QString objectIntrospection();
// The factory node, listing the live objects as child nodes.
QString factoryIntrospection(const std::vector<std::uint64_t>& children);

} // namespace zavrix
