#pragma once

namespace zavrix {

// One visitor out of several lambdas, for std::visit over the record's and the bus's variants.
template <class... Ts> struct Overloaded : Ts... { using Ts::operator()...; };

} // namespace zavrix
