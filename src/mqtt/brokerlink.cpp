/*
 * Keeps a connection to an MQTT broker going as a state machine driven by timers and client
 * signals. An attempt looks up the host, then tries its addresses in turn; when none works, or a
 * connection is lost, the link waits and a timer begins the next attempt. enter() starts and stops
 * what belongs to each state, and the handlers check m_state so that late events are dropped.
 * Messages go out only while Connected; Backlogged pauses them until enough have drained.
 */
#include "mqtt/brokerlink.h"

#include "mqtt/mqttlog.h"

#include <algorithm>
#include <cerrno>

namespace zavrix {
namespace {

// 1500 ms reads as "1.5 s".
QString delayText(std::chrono::milliseconds delay) {
    return QStringLiteral("%1 s").arg(static_cast<double>(delay.count()) / 1000.0);
}

// 3 is "server unavailable": a broker that is busy, which waiting does cure.
constexpr int kServerUnavailable = 3;

} // namespace

// m_settings is declared first in the class, so the members built from it read the stored
// settings, not the moved-from parameter. The client gets a TLS context only when TLS is asked
// for.
BrokerLink::BrokerLink(BrokerSettings settings, QObject* parent)
    : QObject(parent)
    , m_settings(std::move(settings))
    , m_hostIsAddress(!QHostAddress(m_settings.host).isNull())
    , m_statusTopic((m_settings.topicBase + QStringLiteral("/status")).toStdString())
    , m_serverTopic((m_settings.topicBase + QStringLiteral("/server")).toStdString())
    , m_client(m_settings, m_settings.tls ? &m_tls : nullptr)
    , m_nextDelay(m_settings.backoff.initial) {
    m_retryTimer.setSingleShot(true);
    m_connectTimer.setSingleShot(true);
    m_connectTimer.setInterval(m_settings.connectTimeout);
    m_settledTimer.setSingleShot(true);
    m_settledTimer.setInterval(m_settings.backoff.settled);
    connect(&m_retryTimer, &QTimer::timeout, this, &BrokerLink::beginAttempt);
    connect(&m_connectTimer, &QTimer::timeout, this, &BrokerLink::connectTimedOut);
    connect(&m_settledTimer, &QTimer::timeout, this, &BrokerLink::connectionSettled);
    connect(&m_client, &MosquittoClient::connackReceived, this, &BrokerLink::connackReceived);
    connect(&m_client, &MosquittoClient::lost, this, &BrokerLink::connectionLost);
    connect(&m_client, &MosquittoClient::flowed, this, &BrokerLink::connectionFlowed);
    connect(&m_client, &MosquittoClient::messageReceived, this, &BrokerLink::messageReceived);
}

// Closes without a farewell and without emitting disconnected(); an orderly end needs stop()
// first.
BrokerLink::~BrokerLink() {
    enter(State::Idle);
}

// m_state changes before anything is stopped or closed, so a loss reported while the client closes
// meets Idle or Waiting and is ignored by connectionLost(). Set m_retryDelay before entering
// Waiting, as the retry timer starts with it.
void BrokerLink::enter(State next) {
    const State previous = std::exchange(m_state, next);
    if (previous == State::Connecting)
        m_connectTimer.stop();
    switch (next) {
    case State::Idle:
        m_retryTimer.stop();
        m_settledTimer.stop();
        // A lookup still under way is cancelled, so its result does not arrive after the stop.
        if (m_lookupId != -1) {
            QHostInfo::abortHostLookup(m_lookupId);
            m_lookupId = -1;
        }
        m_client.close();
        break;
    case State::LookingUp:
        // A certificate failure counts for one attempt; left in place, it would make
        // connectNextAddress() skip all addresses of the next.
        m_tls.clearCertificateFailure();
        break;
    case State::Connecting:
        m_connectTimer.start(); // again for every address
        break;
    // Returning from Backlogged does not restart the settled timer, since the connection is still
    // the same one.
    case State::Connected:
        // Back-off starts again from the first wait only once the connection has lasted.
        if (previous == State::Connecting)
            m_settledTimer.start();
        break;
    case State::Backlogged:
        break;
    case State::Waiting:
        m_settledTimer.stop();
        m_client.close();
        m_retryTimer.start(m_retryDelay);
        break;
    }
}

bool BrokerLink::start() {
    // The TLS context is set up once and reused by a later start(). Calling start() on a link that
    // is already running begins no second attempt.
    if (m_settings.tls && !m_tls.get() && !m_tls.setUp(m_settings)) {
        m_error = m_tls.errorString();
        return false;
    }
    m_error.clear();
    if (m_state == State::Idle)
        beginAttempt();
    return true;
}

// Returns the current wait and doubles the next up to the limit: with 1 s initially and 30 s at
// most, the waits run 1, 2, 4, 8, 16, 30, 30.
std::chrono::milliseconds BrokerLink::takeDelay() {
    const std::chrono::milliseconds delay = m_nextDelay;
    m_nextDelay = std::min(m_nextDelay * 2, m_settings.backoff.longest);
    return delay;
}

void BrokerLink::beginAttempt() {
    enter(State::LookingUp);
    if (m_hostIsAddress) {
        m_addresses = {QHostAddress(m_settings.host)};
        m_nextAddress = 0;
        connectNextAddress();
        return;
    }
    // In the background: a slow or dead name server must never hold up a refresh tick.
    m_lookupId = QHostInfo::lookupHost(m_settings.host, this, &BrokerLink::hostLookedUp);
}

void BrokerLink::hostLookedUp(const QHostInfo& info) {
    m_lookupId = -1;
    if (m_state != State::LookingUp)
        return;
    if (info.error() != QHostInfo::NoError || info.addresses().isEmpty()) {
        attemptFailed(QStringLiteral("cannot look up the host: %1").arg(info.errorString()));
        return;
    }
    m_addresses = info.addresses();
    m_nextAddress = 0;
    connectNextAddress();
}

// Serves both the first address and the step to the next one after a failure; m_nextAddress
// remembers the position.
void BrokerLink::connectNextAddress() {
    const QString certificateFailure = m_tls.certificateFailure();
    QString failure;
    if (!certificateFailure.isEmpty()) {
        failure = QStringLiteral("certificate not accepted: %1").arg(certificateFailure);
        // Another address of the same name will show the same certificate.
        m_nextAddress = m_addresses.size();
    } else {
        // Starts from the client's last error, so that when no address is left the reason told is
        // that of the last one tried.
        failure = m_client.errorString();
        if (failure.isEmpty())
            failure = QStringLiteral("no address to connect to");
    }
    // An address that fails at once is passed over in this loop. Once open() has begun a
    // connection, the CONNACK, a loss or the timeout decides how it goes on.
    while (m_nextAddress < m_addresses.size()) {
        const QHostAddress address = m_addresses[m_nextAddress++];
        if (m_client.open(address)) {
            qCDebug(lcMqtt) << "connecting to" << address.toString() << m_settings.port;
            enter(State::Connecting);
            return;
        }
        failure = m_client.errorString();
        qCDebug(lcMqtt) << "cannot connect to" << address.toString() << failure;
    }
    if (!certificateFailure.isEmpty()) {
        // Set before attemptFailed(), which takes this value as the coming wait.
        m_nextDelay = m_settings.backoff.longest;
        reportRefusal(QStringLiteral("The MQTT broker at %1 did not show a valid certificate: %2")
                          .arg(m_settings.endpoint(), certificateFailure));
    }
    attemptFailed(failure);
}

// Later refusals stay silent until a successful CONNACK clears the stored text, even if their
// wording differs.
void BrokerLink::reportRefusal(const QString& text) {
    if (!m_refusalReported.isEmpty())
        return;
    m_refusalReported = text;
    emit refused(text);
}

void BrokerLink::attemptFailed(const QString& reason) {
    // The delay is taken first because entering Waiting starts the timer with it.
    m_retryDelay = takeDelay();
    enter(State::Waiting);
    // A repeated reason goes to the log only; a different one is told to the user again.
    if (reason != m_lastFailure) {
        m_lastFailure = reason;
        emit statusChanged(QStringLiteral("mqtt: cannot connect to %1: %2, retrying in %3")
                               .arg(m_settings.endpoint(), reason, delayText(m_retryDelay)));
    } else {
        qCInfo(lcMqtt).noquote() << "still cannot connect to" << m_settings.endpoint() << reason;
    }
}

void BrokerLink::connackReceived(int code) {
    if (m_state != State::Connecting)
        return;
    if (code == 0) {
        // Both memories are cleared, so the same failure is told anew after a working connection.
        m_lastFailure.clear();
        m_refusalReported.clear();
        enter(State::Connected);
        // Before our own status and id go out: another server's answer to them then finds us
        // listening.
        if (m_watchStatus &&
            (!m_client.subscribe(m_statusTopic) || !m_client.subscribe(m_serverTopic)))
            qCDebug(lcMqtt) << "cannot watch the status and server topics";
        for (const std::string& topic : m_extraTopics) {
            if (!m_client.subscribe(topic))
                qCDebug(lcMqtt) << "cannot watch" << QString::fromStdString(topic);
        }
        // Emitted after the state change and the subscriptions, so a slot on connected() can
        // publish at once.
        emit statusChanged(QStringLiteral("mqtt: connected to %1").arg(m_settings.endpoint()));
        emit connected();
        return;
    }
    const QString reason = MosquittoClient::connackText(code);
    // Code 3 keeps the normal doubling; other refusals jump to the longest wait. In both cases the
    // attempt ends here, without trying the remaining addresses.
    if (code != kServerUnavailable) {
        m_nextDelay = m_settings.backoff.longest;
        reportRefusal(QStringLiteral("The MQTT broker at %1 refused the connection: %2")
                          .arg(m_settings.endpoint(), reason));
    }
    attemptFailed(QStringLiteral("refused: %1").arg(reason));
}

void BrokerLink::connectionLost() {
    switch (m_state) {
    case State::Connecting:
        // Lost before the CONNACK: the next address is tried without a wait.
        connectNextAddress();
        return;
    case State::Connected:
    case State::Backlogged: {
        m_retryDelay = takeDelay();
        m_lastFailure.clear();
        // The reason is read before enter(State::Waiting) closes the client.
        const QString why = m_client.brokerMisbehaved() ? m_client.errorString() : QString();
        if (!why.isEmpty() && m_watchStatus) {
            // The status and server topics are the only ones we take messages from: stop
            // taking them.
            m_watchStatus = false;
            qCWarning(lcMqtt).noquote()
                << "no longer watching" << QString::fromStdString(m_statusTopic) << "and"
                << QString::fromStdString(m_serverTopic) << "for other servers after:" << why;
        }
        // The state changes before the signals, so a slot on disconnected() already finds
        // canPublish() false.
        enter(State::Waiting);
        emit disconnected();
        emit statusChanged(
            why.isEmpty()
                ? QStringLiteral("mqtt: broker lost, retrying in %1").arg(delayText(m_retryDelay))
                : QStringLiteral("mqtt: broker lost: %1, retrying in %2")
                      .arg(why, delayText(m_retryDelay)));
        return;
    }
    case State::Idle:
    case State::LookingUp:
    case State::Waiting:
        return;
    }
}

void BrokerLink::connectionFlowed() {
    // Pausing at 4096 and resuming at 2048 or fewer keeps the link from flipping between the
    // states with each message.
    if (m_state == State::Backlogged && m_client.inFlight() <= kMaxBacklog / 2) {
        enter(State::Connected);
        emit drained();
    }
}

void BrokerLink::connectTimedOut() {
    if (m_state != State::Connecting)
        return;
    // The client gets the timeout as its error before connectNextAddress() asks for errorString().
    m_client.abandon(ETIMEDOUT);
    connectNextAddress();
}

// A connection lost before this timer fires keeps the grown delay, so a broker that keeps dropping
// us is asked ever more slowly, up to the longest wait.
void BrokerLink::connectionSettled() {
    if (m_state == State::Connected || m_state == State::Backlogged)
        m_nextDelay = m_settings.backoff.initial;
}

void BrokerLink::stop(const std::vector<RetainedMessage>& farewell,
                      std::chrono::milliseconds timeout) {
    // Only these two states have announced connected(), so only they say goodbye and emit
    // disconnected(); from the others the link just goes idle.
    if (m_state == State::Connected || m_state == State::Backlogged) {
        std::vector<RetainedMessage> goodbye = farewell;
        // Last: a consumer that reads "offline" finds the rest already said.
        goodbye.push_back({m_statusTopic, std::string(kStatusOffline)});
        m_client.sayGoodbye(goodbye, timeout);
        enter(State::Idle);
        emit disconnected();
        return;
    }
    enter(State::Idle);
}

void BrokerLink::messageReceived(const QByteArray& topic, const QByteArray& payload,
                                 bool retained) {
    // A view of the topic's bytes, compared whole. The status and server topics come first, so a
    // watched topic equal to one of them is not reported twice.
    const std::string_view name(topic.constData(), static_cast<std::size_t>(topic.size()));
    if (name == m_statusTopic)
        emit statusReceived(payload, retained);
    else if (name == m_serverTopic)
        emit serverReceived(payload, retained);
    else if (std::find(m_extraTopics.begin(), m_extraTopics.end(), name) != m_extraTopics.end())
        emit messageArrived(topic, payload, retained);
}

bool BrokerLink::canPublish() const {
    return m_state == State::Connected && m_client.isUsable();
}

// A message that cannot go out now is dropped, not queued; connected() and drained() tell when
// publishing is possible again. The message that brings the backlog to 4096 is still sent, and the
// next one is refused.
void BrokerLink::publish(const std::string& topic, std::string_view payload, bool retained) {
    if (!canPublish() || !m_client.publish(topic, payload, retained))
        return;
    if (m_client.inFlight() >= kMaxBacklog)
        enter(State::Backlogged);
}

void BrokerLink::beginBatch() {
    m_client.beginBatch();
}

void BrokerLink::endBatch() {
    m_client.endBatch();
}

} // namespace zavrix
