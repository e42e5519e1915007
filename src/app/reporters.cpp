#include "app/reporters.h"

#include <QStringList>

namespace zavrix {

ConsoleReporter::ConsoleReporter(FILE* stream)
    : m_stream(stream) {}

void ConsoleReporter::present(const ErrorReport& report) {
    // One block per report: the title, then each line of the text (lines are CR-separated).
    QByteArray block = "report: " + report.title.toUtf8() + '\n';
    for (const QString& line : report.text.split(QLatin1Char('\r')))
        block += "  " + line.toUtf8() + '\n';
    std::fwrite(block.constData(), 1, static_cast<std::size_t>(block.size()), m_stream);
    std::fflush(m_stream);
}

} // namespace zavrix
