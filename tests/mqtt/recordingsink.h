#pragma once

#include "mqtt/messagesink.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zavrix::test {

// Records what the publisher sends; can refuse more, like a broker link that is behind.
class RecordingSink : public MessageSink {
public:
    bool canPublish() const override {
        return open && (limit < 0 || sent.size() < std::size_t(limit));
    }
    void publish(const std::string& topic, std::string_view payload, bool retained) override {
        sent.push_back({topic, std::string(payload)});
        if (clockNs)
            sentAtNs.push_back(*clockNs);
        EXPECT_TRUE(retained);
    }
    // The payloads sent to one topic, in order.
    std::vector<std::string> payloadsOf(const std::string& topic) const {
        std::vector<std::string> payloads;
        for (const auto& [sentTopic, payload] : sent) {
            if (sentTopic == topic)
                payloads.push_back(payload);
        }
        return payloads;
    }
    std::vector<std::pair<std::string, std::string>> sent;
    // With a clock: when each message went, in nanoseconds of that clock.
    const std::int64_t* clockNs = nullptr;
    std::vector<std::int64_t> sentAtNs;
    bool open = true;
    long limit = -1;
};

} // namespace zavrix::test
