#pragma once

#include "common/errorreport.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace zavrix {

class FlightDataState;
struct RecordChanges;

// Where a channel can be reached from the network, for an announcer on the LAN.
struct ChannelEndpoint {
    QString kind;    // "tcp" or "udp"
    QString service; // "frames", "dashboard", "panels", "mirror"
    quint16 port = 0;
    // The one address it is bound to ("127.0.0.1", "::1", "192.0.2.7"); empty, "0.0.0.0" or
    // "::": every interface. A service bound to the loopback is not announced on the LAN.
    QString address = {};
    friend bool operator==(const ChannelEndpoint&, const ChannelEndpoint&) = default;
};

// What the user is told about a part of a channel that could not start: a report (a box beside
// the window, "report: " on standard error without one), or one line on standard error where
// only scripts look for it.
struct StartFailure {
    std::optional<ErrorReport> report;
    QString line;

    static StartFailure asReport(const QString& text) { return {reports::general(text), {}}; }
    static StartFailure asLine(const QString& text) { return {std::nullopt, text}; }
    friend bool operator==(const StartFailure&, const StartFailure&) = default;
};

// One way of publishing the record (TCP frames, automation, web, MQTT, panels, the mirror
// receiver). The channel set starts it, hands it the record's changes, asks it for its part of
// the window's services line and of /api/status, and stops it before the process ends. A
// channel that is not asked for by the options starts as nothing and says nothing.
class Channel : public QObject {
    Q_OBJECT
public:
    explicit Channel(QObject* parent = nullptr);
    ~Channel() override;

    // Short and lower case, as the channel's printed lines begin ("web", "mqtt").
    virtual QString name() const = 0;

    // Opens what the channel serves on. False when it, or a part of it, cannot: errorString()
    // says why, startFailures() what the user is told. The server goes on without that part.
    virtual bool start() = 0;
    QString errorString() const { return m_error; }
    // One entry per part that could not start; by default one report of errorString().
    virtual std::vector<StartFailure> startFailures() const;

    // Closes what it opened and writes out what must not be lost. Safe before start(), after a
    // failed start() and a second time.
    virtual void stop() = 0;

    // The change detector's news, after every tick: what changed, or that nothing did (values
    // held back by a deadband or a rate settle then). Nothing to do by default.
    virtual void recordChanged(const RecordChanges& changes, const FlightDataState& state);
    virtual void stillTick(std::uint64_t tick);

    // Its part of the window's services line ("Dashboard: http://192.0.2.7:8080/"); empty
    // leaves it out.
    virtual QString servicesText() const { return {}; }
    // Its member of /api/status: the key, empty for none, and the JSON value under it.
    virtual QString statusKey() const { return {}; }
    virtual QByteArray statusJson() const { return "null"; }
    // Where it listens now.
    virtual std::vector<ChannelEndpoint> endpoints() const { return {}; }

signals:
    // The services text or the endpoints changed.
    void stateChanged();

protected:
    void setErrorString(const QString& error) { m_error = error; }

private:
    QString m_error;
};

} // namespace zavrix
