/*
 * Runs the mirror receiver as one of the server's channels. start() builds a MirrorService from
 * the configuration, and from then on a timer polls it for the sender's host, because the service
 * works on another thread and does not signal a change of sender. A change found that way is kept
 * in m_from and announced with stateChanged(). Without a configuration start() still succeeds, but
 * there is no service and the queries answer with empty values or null.
 */
#include "mirrorreceiver/mirrorchannel.h"

#include "mirrorreceiver/mirrorservice.h"

#include <algorithm>

namespace zavrix {
namespace {

// How often the window looks where the mirrored areas come from (ms).
constexpr int kSenderLookMs = 500;

} // namespace

MirrorChannel::MirrorChannel(const ChannelContext& context, MirrorOptions options)
    : m_context(context)
    , m_config(std::move(options.receiver)) {
    connect(&m_senderLook, &QTimer::timeout, this, &MirrorChannel::lookAtSender);
}

MirrorChannel::~MirrorChannel() {
    stop();
}

// False means that listening failed; a channel that is switched off returns true.
bool MirrorChannel::start() {
    if (!m_config)
        return true;
    // Called on the receiver's thread.
    LineSink say = m_context.say;
    // The callback holds its own copy of the sink, so the receiver's thread does not reach into
    // this object.
    m_service = std::make_unique<MirrorService>(*m_config, [say](const QString& line) {
        if (say)
            say(QStringLiteral("mirror: ") + line);
    });
    if (!m_service->start()) {
        // The error text is copied out before the service that holds it is destroyed.
        setErrorString(m_service->errorString());
        m_service.reset();
        m_failed = true;
        emit stateChanged();
        return false;
    }
    m_listening = QStringLiteral("listening on ") + m_service->listenAddress();
    if (m_context.say)
        m_context.say(QStringLiteral("mirror: ") + m_listening +
                      (m_service->authenticated()
                           ? QStringLiteral(", messages authenticated")
                           : QStringLiteral(": no key, so loopback only and messages not "
                                            "authenticated (--mirror-key-file to accept other "
                                            "machines)")));
    // The first look happens now instead of one timer interval later.
    lookAtSender();
    emit stateChanged();
    m_senderLook.start(kSenderLookMs);
    return true;
}

std::vector<StartFailure> MirrorChannel::startFailures() const {
    return {StartFailure::asReport(
        QStringLiteral("The mirror receiver cannot listen: %1\rThe server goes on without it.")
            .arg(errorString()))};
}

// The service object is kept, so its address can still be asked for; the destructor calls this
// again, which does no harm.
void MirrorChannel::stop() {
    m_senderLook.stop();
    if (m_service)
        m_service->stop();
}

// A sender that goes away counts as a change too: the host turns empty and servicesText() falls
// back to the listening line.
void MirrorChannel::lookAtSender() {
    const QString from = m_service ? m_service->mirroredFrom() : QString();
    if (from == m_from)
        return;
    m_from = from;
    emit stateChanged();
}

QString MirrorChannel::servicesText() const {
    if (m_failed)
        return QStringLiteral("Mirror: unavailable");
    if (!m_service)
        return {};
    return QStringLiteral("Mirror: ") +
           (m_from.isEmpty() ? m_listening : QStringLiteral("mirrored from ") + m_from);
}

// Asks the service directly, so the answer can be newer than m_from.
QByteArray MirrorChannel::statusJson() const {
    const QString from = m_service ? m_service->mirroredFrom() : QString();
    // An address as the system prints it: digits, letters a to f, dots and colons only.
    const bool plainAddress = std::all_of(from.begin(), from.end(), [](QChar c) {
        return c.isDigit() ||
               (c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f')) ||
               c == QLatin1Char('.') || c == QLatin1Char(':');
    });
    // The host goes between quotes without JSON escaping, hence the character check: "::1" passes,
    // while an address with a zone such as "%eth0" becomes null.
    return from.isEmpty() || !plainAddress ? QByteArray("null") : '"' + from.toLatin1() + '"';
}

std::vector<ChannelEndpoint> MirrorChannel::endpoints() const {
    if (!m_service)
        return {};
    const QString address = m_service->listenAddress();
    bool ok = false;
    // Split at the last colon, as an IPv6 host has colons itself: "[::1]:4800" gives port 4800
    // and, without its brackets, host "::1".
    const uint port = address.mid(address.lastIndexOf(QLatin1Char(':')) + 1).toUInt(&ok);
    if (!ok || port > 65535)
        return {};
    QString host = address.left(address.lastIndexOf(QLatin1Char(':')));
    if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
        host = host.mid(1, host.size() - 2);
    return {{QStringLiteral("tcp"), QStringLiteral("mirror"), static_cast<quint16>(port), host}};
}

} // namespace zavrix
