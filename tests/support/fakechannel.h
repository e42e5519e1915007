#pragma once

#include "server/channel.h"

#include <QStringList>

#include <memory>

namespace zavrix::test {

// A channel that does what the test sets and writes what happens to it into a shared log
// ("start web", "stop web", "changed web", "still web 7").
class FakeChannel : public Channel {
public:
    FakeChannel(QString name, std::shared_ptr<QStringList> log)
        : m_name(std::move(name))
        , m_log(std::move(log)) {}
    ~FakeChannel() override { *m_log << QStringLiteral("gone ") + m_name; }

    QString name() const override { return m_name; }
    bool start() override {
        *m_log << QStringLiteral("start ") + m_name;
        if (!failures.empty())
            setErrorString(QStringLiteral("cannot ") + m_name);
        return failures.empty();
    }
    std::vector<StartFailure> startFailures() const override { return failures; }
    void stop() override { *m_log << QStringLiteral("stop ") + m_name; }
    void recordChanged(const RecordChanges&, const FlightDataState&) override {
        *m_log << QStringLiteral("changed ") + m_name;
    }
    void stillTick(std::uint64_t tick) override {
        *m_log << QStringLiteral("still %1 %2").arg(m_name).arg(tick);
    }
    QString servicesText() const override { return services; }
    QString statusKey() const override { return key; }
    QByteArray statusJson() const override { return json; }
    std::vector<ChannelEndpoint> endpoints() const override { return listening; }

    // Says the services text has changed.
    void setServices(const QString& text) {
        services = text;
        emit stateChanged();
    }

    std::vector<StartFailure> failures;
    QString services;
    QString key;
    QByteArray json = "null";
    std::vector<ChannelEndpoint> listening;

private:
    QString m_name;
    std::shared_ptr<QStringList> m_log;
};

} // namespace zavrix::test
