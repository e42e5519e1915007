#include "app/reporters.h"

#include "net/connectionserver.h"

#include <QStringList>

#include <vector>

namespace zavrix {
namespace {

struct ConsoleWording {
    QString inTheBox;
    QString onTheConsole; // empty: the words are left out
};

// Texts of the table that speak to the user of the window. Nothing is pressed headless, and
// there is no Port box: the port is the --port option or the settings file's port=.
const std::vector<ConsoleWording>& consoleWordings() {
    static const std::vector<ConsoleWording> wordings{
        {QStringLiteral("  Please Press Ok"), QString()},
        {QString::fromLatin1(ConnectionServer::kPortBoxAdvice),
         QStringLiteral("Or start the server with a port from 1024 up (--port, or port= in the "
                        "settings file).")},
    };
    return wordings;
}

} // namespace

QString consoleText(const ErrorReport& report) {
    QString text = report.text;
    for (const ConsoleWording& wording : consoleWordings())
        text.replace(wording.inTheBox, wording.onTheConsole);
    // One block per report: the title, then each line of the text (lines are CR-separated).
    QString block = QStringLiteral("report: ") + report.title + QLatin1Char('\n');
    for (const QString& line : text.split(QLatin1Char('\r')))
        block += QStringLiteral("  ") + line + QLatin1Char('\n');
    return block;
}

ConsoleReporter::ConsoleReporter(FILE* stream)
    : m_stream(stream) {}

void ConsoleReporter::present(const ErrorReport& report) {
    const QByteArray block = consoleText(report).toUtf8();
    std::fwrite(block.constData(), 1, static_cast<std::size_t>(block.size()), m_stream);
    std::fflush(m_stream);
}

} // namespace zavrix
