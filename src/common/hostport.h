#pragma once

// Qt-free, so that the server, zavrix-mirror and zavrix-bridge.exe read [HOST:]PORT by one rule.

#include "common/result.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace zavrix {

// Which end of a connection the text names.
enum class HostRule {
    // A listener: [ADDRESS:]PORT. ADDRESS is an IPv4 address (four numbers 0 to 255), an IPv6
    // address in brackets, or localhost for loopback; none means every address. A host name is
    // refused: a listener takes one of its own addresses, not whatever a name resolves to today.
    Listen,
    // An end that connects: HOST[:PORT]. HOST may also be a name to look up; it must be given,
    // and the port may be left out (the caller's default).
    Connect,
};

struct HostPort {
    std::string host;                // as written, without brackets; empty: none given
    std::optional<std::string> port; // as written, to be judged by the caller; none: no port
};

// Only words a reason: the option's whole text and how it looks with an IPv6 address
// ("[::1]:8080"), for "write an IPv6 address in brackets, as in [::1]:8080, not ...".
struct HostPortWording {
    std::string_view asWritten;
    std::string_view bracketedExample = "[::1]:41001";
};

namespace hostport {

inline bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Four decimal numbers 0 to 255 between dots, without leading zeros (which some readers take
// for octal).
inline bool isIpv4Address(std::string_view text) {
    int parts = 0;
    while (true) {
        const auto dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), isDigit) ||
            (part.size() > 1 && part.front() == '0') || std::stoi(std::string(part)) > 255)
            return false;
        ++parts;
        if (dot == std::string_view::npos)
            return parts == 4;
        text.remove_prefix(dot + 1);
    }
}

// Groups of 1 to 4 hexadecimal digits, eight of them or fewer around one "::", the last two
// perhaps written as an IPv4 address, then perhaps a zone ("%eth0").
inline bool isIpv6Address(std::string_view text) {
    if (const auto percent = text.find('%'); percent != std::string_view::npos) {
        const std::string_view zone = text.substr(percent + 1);
        if (zone.empty() || !std::all_of(zone.begin(), zone.end(), [](char c) {
                return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                       c == '_' || c == '-';
            }))
            return false;
        text = text.substr(0, percent);
    }
    const auto doubleColon = text.find("::");
    if (doubleColon != std::string_view::npos &&
        text.find("::", doubleColon + 1) != std::string_view::npos)
        return false;
    // Counts the groups of one side of "::"; false when one is malformed.
    const auto countGroups = [](std::string_view side, bool last, int& groups) {
        groups = 0;
        if (side.empty())
            return true;
        while (true) {
            const auto colon = side.find(':');
            const std::string_view group = side.substr(0, colon);
            if (colon == std::string_view::npos && last &&
                group.find('.') != std::string_view::npos) {
                groups += 2;
                return isIpv4Address(group);
            }
            if (group.empty() || group.size() > 4 ||
                !std::all_of(group.begin(), group.end(), [](char c) {
                    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                }))
                return false;
            ++groups;
            if (colon == std::string_view::npos)
                return true;
            side.remove_prefix(colon + 1);
        }
    };
    int before = 0;
    int after = 0;
    if (doubleColon == std::string_view::npos)
        return countGroups(text, true, before) && before == 8;
    return countGroups(text.substr(0, doubleColon), false, before) &&
           countGroups(text.substr(doubleColon + 2), true, after) && before + after <= 7;
}

} // namespace hostport

// Splits [HOST:]PORT by rule: the host (checked as rule says) and the port as written. A text
// without a colon is the port for a listener and the host for an end that connects; an IPv6
// address stands in brackets, so that its colons are told from the port's.
inline Result<HostPort> readHostPort(std::string_view text, HostRule rule,
                                     HostPortWording wording = {}) {
    using Read = Result<HostPort>;
    const std::string_view asWritten = wording.asWritten.empty() ? text : wording.asWritten;
    HostPort split;
    std::string_view host;
    bool bracketed = false;
    if (text.starts_with('[') && text.find(']') != std::string_view::npos) {
        const auto close = text.find(']');
        host = text.substr(1, close - 1);
        bracketed = true;
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty() && !rest.starts_with(':'))
            return Read::failure("\"" + std::string(text) + "\" is not [ADDRESS]:PORT");
        if (!rest.empty())
            split.port = std::string(rest.substr(1));
    } else if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        split.port = std::string(text.substr(colon + 1));
        if (host.find(':') != std::string_view::npos)
            return Read::failure("write an IPv6 address in brackets, as in " +
                                 std::string(wording.bracketedExample) + ", not \"" +
                                 std::string(asWritten) + "\"");
    } else if (rule == HostRule::Listen ||
               (!text.empty() && std::all_of(text.begin(), text.end(), hostport::isDigit))) {
        split.port = std::string(text);
    } else {
        host = text;
    }
    split.host = std::string(host);
    if (rule == HostRule::Connect) {
        if (host.empty() || (bracketed && !hostport::isIpv6Address(host)))
            return Read::failure("\"" + std::string(text) + "\" names no host");
        return split;
    }
    if (!split.port)
        return Read::failure("\"" + std::string(text) + "\" names no port");
    const bool address = bracketed ? hostport::isIpv6Address(host)
                                   : host == "localhost" || hostport::isIpv4Address(host);
    // No colon at all: the port alone, every address.
    if (!address && !(host.empty() && !bracketed && text.find(':') == std::string_view::npos))
        return Read::failure("\"" + std::string(host) + "\" is not an IP address");
    return split;
}

} // namespace zavrix
