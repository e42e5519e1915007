#pragma once

#include <QString>
#include <QStringView>

#include <vector>

namespace zavrix {

// One key of a settings file with the line it stands on (1-based; 0 when the line could not be
// found, which only a key written in an unusual spelling causes).
struct SettingsEntry {
    QString key;
    QString value;
    int line = 0;
    // Every line that sets the key, in order; QSettings keeps the last one's value.
    std::vector<int> lines;
};

struct SettingsFileContents {
    bool exists = false;
    std::vector<SettingsEntry> entries; // in the order of their lines
    QString error;                      // non-empty: the file could not be read as a whole
    int errorLine = 0;                  // the line the error is on, when it is on one
};

// Reads an INI file through QSettings, read-only: the file is never written, and no lock file
// is made beside it. A key of the [General] section, or of no section, is returned as it is;
// a key of another section as "section/key".
SettingsFileContents readSettingsFile(const QString& path);

// The first line that is neither blank, a comment, a [section] nor name=value, or 0. QSettings
// skips such lines without a word, and a setting the user meant would be lost.
int firstMalformedLine(QStringView text);

// The line on which the INI text sets the key (QSettings' key spelling, "section/key" for a
// key outside [General]); the last one when the key is set more than once, as QSettings takes
// the last. 0 when no line sets it.
int lineOfKey(QStringView text, const QString& key);
// Every line of the INI text that sets the key, in order.
std::vector<int> linesOfKey(QStringView text, const QString& key);

} // namespace zavrix
