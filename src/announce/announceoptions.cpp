/*
 * Describes the announcer's one command-line switch, no-announce, with its help text, as a row
 * bound to AnnounceOptions::off, the field AnnounceChannel::start looks at before it makes an
 * announcer.
 */
#include "announce/announceoptions.h"

namespace zavrix {

std::vector<OptionRow<AnnounceOptions>> announceOptionRows() {
    return {switchRow<AnnounceOptions>(
        QStringLiteral("no-announce"),
        QStringLiteral("Do not announce the server on the local network. By default, when an "
                       "Avahi daemon runs, the TCP port (_zavrix._tcp), the dashboard "
                       "(_http._tcp), the panels' UDP port and the mirror port are announced "
                       "by DNS-SD, so that tablets, panels and zavrix-client --discover find "
                       "them without an address."),
        &AnnounceOptions::off)};
}

} // namespace zavrix
