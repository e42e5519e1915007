/*
 * Supplies the channel defaults: a failed start yields one report built from errorString(), and
 * both tick callbacks do nothing.
 */
#include "server/channel.h"

namespace zavrix {

Channel::Channel(QObject* parent)
    : QObject(parent) {}

Channel::~Channel() = default;

std::vector<StartFailure> Channel::startFailures() const {
    return {StartFailure::asReport(errorString())};
}

void Channel::recordChanged(const RecordChanges&, const FlightDataState&) {}

void Channel::stillTick(std::uint64_t) {}

} // namespace zavrix
