#include "app/settingsfile.h"

#include <QFile>
#include <QSettings>
#include <QVariant>

#include <algorithm>
#include <utility>

namespace zavrix {

SettingsFileContents readSettingsFile(const QString& path) {
    SettingsFileContents contents;
    QFile file(path);
    if (!file.exists())
        return contents;
    contents.exists = true;
    // QSettings says nothing about a file it cannot open; we read the text ourselves anyway,
    // for the line numbers of the keys.
    if (!file.open(QIODevice::ReadOnly)) {
        contents.error = file.errorString();
        return contents;
    }
    QString text = QString::fromUtf8(file.readAll());
    // Editors that save a byte-order mark put it before the first key.
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    file.close();

    if (const int line = firstMalformedLine(text)) {
        contents.error = QStringLiteral("not a name=value line");
        contents.errorLine = line;
        return contents;
    }

    const QSettings settings(path, QSettings::IniFormat);
    if (settings.status() != QSettings::NoError) {
        contents.error = QStringLiteral("not a settings file in INI format");
        return contents;
    }
    for (const QString& key : settings.allKeys()) {
        const QVariant value = settings.value(key);
        std::vector<int> lines = linesOfKey(text, key);
        const int line = lines.empty() ? 0 : lines.back();
        SettingsEntry entry{key, {}, line, std::move(lines)};
        // An unquoted value with commas comes back as a list; the option sees the text again.
        if (value.typeId() == QMetaType::QStringList)
            entry.value = value.toStringList().join(QLatin1Char(','));
        else
            entry.value = value.toString();
        contents.entries.push_back(std::move(entry));
    }
    std::stable_sort(
        contents.entries.begin(), contents.entries.end(),
        [](const SettingsEntry& a, const SettingsEntry& b) { return a.line < b.line; });
    return contents;
}

namespace {

bool isBlankOrComment(QStringView line) {
    return line.isEmpty() || line.startsWith(QLatin1Char(';')) || line.startsWith(QLatin1Char('#'));
}

} // namespace

int firstMalformedLine(QStringView text) {
    int lineNumber = 0;
    for (const QStringView rawLine : text.split(QLatin1Char('\n'))) {
        ++lineNumber;
        const QStringView line = rawLine.trimmed();
        if (isBlankOrComment(line))
            continue;
        const bool wellFormed = line.startsWith(QLatin1Char('['))
                                    ? line.contains(QLatin1Char(']'))
                                    : line.indexOf(QLatin1Char('=')) > 0;
        if (!wellFormed)
            return lineNumber;
    }
    return 0;
}

std::vector<int> linesOfKey(QStringView text, const QString& key) {
    const qsizetype slash = key.lastIndexOf(QLatin1Char('/'));
    const QString wantedSection = slash < 0 ? QString() : key.left(slash);
    const QString wantedName = key.mid(slash + 1);

    QString section;
    int lineNumber = 0;
    std::vector<int> lines;
    for (const QStringView rawLine : text.split(QLatin1Char('\n'))) {
        ++lineNumber;
        const QStringView line = rawLine.trimmed();
        if (isBlankOrComment(line))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            const qsizetype end = line.indexOf(QLatin1Char(']'));
            section = line.mid(1, end < 0 ? -1 : end - 1).trimmed().toString();
            // QSettings files keys of [General] as keys of no section.
            if (section.compare(QLatin1String("General"), Qt::CaseInsensitive) == 0)
                section.clear();
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (equals < 0)
            continue;
        if (section == wantedSection && line.left(equals).trimmed() == wantedName)
            lines.push_back(lineNumber);
    }
    return lines;
}

int lineOfKey(QStringView text, const QString& key) {
    const std::vector<int> lines = linesOfKey(text, key);
    return lines.empty() ? 0 : lines.back();
}

} // namespace zavrix
