#include "mqtt/mqttinput.h"

#include <QStringDecoder>

namespace zavrix {
namespace {

constexpr std::int64_t kRefusalLogGapNs = 1'000'000'000;
// Reasons remembered for the once-a-second rule; more (a publisher inventing a new action in
// every message) start the memory afresh rather than grow it.
constexpr qsizetype kMaxReasonsRemembered = 256;
constexpr qsizetype kMaxActionChars = 128;

bool isActionText(QByteArrayView action) {
    return !action.isEmpty() && action.size() <= kMaxActionChars &&
           std::all_of(action.begin(), action.end(), [](char c) { return c > ' ' && c < 0x7f; });
}

// A payload as the reasons show it: printable, short.
QString shown(const QByteArray& payload) {
    QString text = QString::fromLatin1(payload.left(60));
    for (QChar& c : text) {
        if (c.unicode() < 0x20 || c.unicode() >= 0x7f)
            c = u'?';
    }
    return QLatin1Char('"') + text +
           (payload.size() > 60 ? QStringLiteral("...\"") : QStringLiteral("\""));
}

} // namespace

MqttInput::MqttInput(const QString& topicBase, MonotonicClock clock)
    : m_pressTopic((topicBase + QStringLiteral("/input/press")).toStdString())
    , m_holdTopic((topicBase + QStringLiteral("/input/hold")).toStdString())
    , m_clock(std::move(clock)) {}

bool MqttInput::isInputTopic(const QByteArray& topic) const {
    const std::string_view name(topic.constData(), static_cast<std::size_t>(topic.size()));
    return name == m_pressTopic || name == m_holdTopic;
}

Parsed<ActionRequest> MqttInput::read(const QByteArray& topic, const QByteArray& payload,
                                      bool retained) const {
    using Result = Parsed<ActionRequest>;
    const QString topicText = QString::fromUtf8(topic);
    if (retained)
        return Result::failure(QStringLiteral("a retained message on %1 is not taken (it would "
                                              "press again at every start); publish without "
                                              "retain, and clear it with an empty retained "
                                              "message")
                                   .arg(topicText));
    const QByteArray text = payload.trimmed();
    const std::string_view name(topic.constData(), static_cast<std::size_t>(topic.size()));
    if (name == m_pressTopic) {
        if (!isActionText(text))
            return Result::failure(QStringLiteral("%1 on %2 is not an action (a callback name "
                                                  "or key:MODS+KEY)")
                                       .arg(shown(payload), topicText));
        return ActionRequest{QString::fromLatin1(kSource), QString::fromLatin1(text),
                             ActionRequest::Kind::Press};
    }
    const QList<QByteArray> words = text.split(' ');
    if (words.size() != 2 || !isActionText(words[0]) || (words[1] != "down" && words[1] != "up"))
        return Result::failure(QStringLiteral("%1 on %2 is not \"ACTION down\" or \"ACTION up\"")
                                   .arg(shown(payload), topicText));
    return ActionRequest{QString::fromLatin1(kSource), QString::fromLatin1(words[0]),
                         words[1] == "down" ? ActionRequest::Kind::HoldDown
                                            : ActionRequest::Kind::HoldUp};
}

std::optional<QString> MqttInput::refusalLine(const QString& reason) {
    const std::int64_t now = m_clock();
    const auto last = m_loggedAt.constFind(reason);
    if (last != m_loggedAt.constEnd() && now - *last < kRefusalLogGapNs)
        return std::nullopt;
    if (m_loggedAt.size() >= kMaxReasonsRemembered)
        m_loggedAt.clear();
    m_loggedAt.insert(reason, now);
    return QStringLiteral("mqtt: input refused: ") + reason;
}

} // namespace zavrix
