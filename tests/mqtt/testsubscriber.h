#pragma once

// An MQTT subscriber for tests, on libmosquitto like the server, driven in turns with the Qt
// event loop of the test's one thread so the publisher under test runs while it waits.

#include "waituntil.h"

#include <QThread>

#include <mosquitto.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zavrix::test {

struct ReceivedMessage {
    std::string topic;
    std::string payload;
    bool retained = false;
};

class TestSubscriber {
public:
    explicit TestSubscriber(quint16 port, std::string filter = "zavrix/#",
                            const char* user = nullptr, const char* password = nullptr) {
        mosquitto_lib_init();
        m_handle = mosquitto_new(nullptr, true, this);
        mosquitto_message_callback_set(m_handle, &TestSubscriber::onMessage);
        mosquitto_subscribe_callback_set(
            m_handle, [](mosquitto*, void* self, int, int, const int*) {
                static_cast<TestSubscriber*>(self)->m_subscribed = true;
            });
        if (user)
            mosquitto_username_pw_set(m_handle, user, password);
        m_connected =
            mosquitto_connect(m_handle, "127.0.0.1", port, 30) == MOSQ_ERR_SUCCESS &&
            mosquitto_subscribe(m_handle, nullptr, filter.c_str(), 1) == MOSQ_ERR_SUCCESS &&
            waitFor([this] { return m_subscribed; }, 5000);
    }
    ~TestSubscriber() {
        mosquitto_disconnect(m_handle);
        mosquitto_destroy(m_handle);
    }
    TestSubscriber(const TestSubscriber&) = delete;
    TestSubscriber& operator=(const TestSubscriber&) = delete;

    bool subscribed() const { return m_connected; }

    // Runs the subscriber and the Qt events in turns until done() or the time is up.
    bool waitFor(const std::function<bool()>& done, int timeoutMs) {
        return waitUntil(
            [&] {
                if (done())
                    return true;
                if (mosquitto_loop(m_handle, 2, 1) != MOSQ_ERR_SUCCESS)
                    QThread::msleep(2); // not connected: only the Qt side runs
                return done();
            },
            timeoutMs);
    }
    // Lets everything in flight arrive, for checks that nothing more came.
    void settle(int ms) {
        waitFor([] { return false; }, ms);
    }

    // A message of the test's own, at QoS 1: it reaches a subscriber after whatever the broker
    // had queued for it before.
    bool publish(const std::string& topic, const std::string& payload, bool retained = false) {
        return mosquitto_publish(m_handle, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                 payload.data(), 1, retained) == MOSQ_ERR_SUCCESS;
    }
    // Waits for one of the test's own messages to come back: every retained value the broker
    // had for this subscriber, and every message it took before, has arrived by then.
    bool sync(const std::string& topic) {
        const std::string token = "sync-" + std::to_string(++m_syncs);
        return publish(topic, token) &&
               waitFor([&] { return has(topic) && latest.at(topic).payload == token; }, 5000);
    }

    bool has(const std::string& topic) const { return latest.count(topic) != 0; }
    std::size_t count(const std::string& topic) const {
        std::size_t n = 0;
        for (const ReceivedMessage& message : messages)
            n += message.topic == topic;
        return n;
    }
    void clear() {
        messages.clear();
        latest.clear();
    }

    std::vector<ReceivedMessage> messages;
    std::map<std::string, ReceivedMessage> latest;

private:
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message) {
        auto* subscriber = static_cast<TestSubscriber*>(self);
        ReceivedMessage received{message->topic, {}, message->retain};
        if (message->payloadlen > 0)
            received.payload.assign(static_cast<const char*>(message->payload),
                                    static_cast<std::size_t>(message->payloadlen));
        subscriber->latest[received.topic] = received;
        subscriber->messages.push_back(std::move(received));
    }

    mosquitto* m_handle = nullptr;
    bool m_connected = false;
    bool m_subscribed = false;
    int m_syncs = 0;
};

} // namespace zavrix::test
