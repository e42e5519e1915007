#include "mirrorreceiver/mirrorservice.h"

namespace zavrix {

MirrorService::MirrorService(mirror::ReceiverConfig config,
                             std::function<void(const QString&)> statusLine)
    : m_authenticated(config.key.has_value()) {
    m_receiver = std::make_unique<mirror::MirrorReceiver>(
        std::move(config), [statusLine = std::move(statusLine)](const std::string& line) {
            if (statusLine)
                statusLine(QString::fromStdString(line));
        });
}

MirrorService::~MirrorService() {
    stop();
}

bool MirrorService::start() {
    if (!m_receiver->listen()) {
        m_error = QString::fromStdString(m_receiver->errorString());
        return false;
    }
    m_thread = std::thread([this] { m_receiver->run(m_stop); });
    return true;
}

QString MirrorService::listenAddress() const {
    return QString::fromStdString(m_receiver->listenAddress());
}

void MirrorService::stop() {
    m_stop = true;
    // It looks at the flag every 100 ms at most.
    if (m_thread.joinable())
        m_thread.join();
}

QString MirrorService::mirroredFrom() const {
    return QString::fromStdString(m_receiver->mirroredFrom());
}

} // namespace zavrix
