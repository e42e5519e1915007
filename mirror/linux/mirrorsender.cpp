/*
 * Builds one shared-memory source for each configured area and runs the portable sender loop over
 * them in the calling thread until stop is set.
 */
#include "linux/mirrorsender.h"

#include "linux/opensslauthenticator.h"
#include "linux/shmareasource.h"

#include <memory>

namespace zavrix::mirror {

void runSender(const SenderConfig& config, const Say& say, const std::atomic<bool>& stop) {
    const OpenSslAuthenticator auth(config.key.value_or(kNoKey));
    std::vector<std::unique_ptr<ShmAreaSource>> sources;
    // Plain pointers into sources, which owns the objects; they stay valid as that vector grows
    // because each source has its own allocation.
    std::vector<AreaSource*> areas;
    for (const auto& area : config.areas) {
        sources.push_back(std::make_unique<ShmAreaSource>(config.folder, area.name, area.maxSize));
        areas.push_back(sources.back().get());
    }
    SenderLoop(auth, areas, config.receivers, config.periodMs, say).run(stop);
}

} // namespace zavrix::mirror
