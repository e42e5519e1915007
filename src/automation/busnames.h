#pragma once

#include <QLatin1StringView>

#include <cstdint>

namespace zavrix::bus {

// Where clsFlightData lives on the session bus.
inline constexpr QLatin1StringView kServiceName{"Zavrix.DataServer"};
inline constexpr QLatin1StringView kFactoryPath{"/Zavrix/clsFlightData"};
inline constexpr QLatin1StringView kFactoryInterface{"Zavrix.clsFlightDataFactory"};
inline constexpr QLatin1StringView kObjectInterface{"Zavrix._clsFlightData"};

// The kind argument of Invoke, with the values late-bound automation clients already use.
enum class InvokeKind : std::uint8_t { Method = 1, Get = 2, Put = 4 };

// How many objects one bus client may hold at a time.
inline constexpr int kDefaultObjectCapPerClient = 10000;
// How many objects all bus clients together may hold: about 60 MiB of objects at most.
inline constexpr int kDefaultObjectCapTotal = 20000;

} // namespace zavrix::bus
