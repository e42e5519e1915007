#pragma once

#include <string>
#include <string_view>

namespace zavrix {

// One retained message, for the goodbye the link sends on a clean stop.
struct RetainedMessage {
    std::string topic;
    std::string payload;
};

// Where the topic publisher's messages go: the broker link, or a recorder in tests.
class MessageSink {
public:
    virtual ~MessageSink() = default;
    // Connected, and not so far behind that another message would only queue up.
    virtual bool canPublish() const = 0;
    virtual void publish(const std::string& topic, std::string_view payload, bool retained) = 0;
    // Messages between these two calls may leave in as few network packets as possible.
    virtual void beginBatch() {}
    virtual void endBatch() {}
};

} // namespace zavrix
