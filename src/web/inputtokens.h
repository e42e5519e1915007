#pragma once

#include "common/parsed.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <vector>

namespace zavrix {

// The tokens that may press controls through the web service: those of --web-input-token-file
// (for scripts and buttons) and those handed to pages when they paired. Only their SHA-256 is
// kept, in memory and in the devices file, and a token is compared with each of them in a time
// that does not depend on where they differ.
class InputTokens {
public:
    // scriptHashes: SHA-256 of the token file's tokens. devicesPath: the paired pages' file
    // (one hash a line, in hex), created with mode 600 when the first page pairs.
    InputTokens(std::vector<QByteArray> scriptHashes, QString devicesPath);

    // Reads the devices file; one that is not there yet is none paired. False with
    // errorString() when it cannot be read.
    bool load();
    QString errorString() const { return m_error; }

    bool accepts(QByteArrayView token) const;
    // The same for a token known by its hash (a stream's, checked again on every press).
    bool acceptsHash(QByteArrayView hash) const;

    // A fresh token for a page that just paired (32 random bytes, base64url); its hash is
    // written to the devices file first. Fails when the file cannot be written.
    Parsed<QByteArray> pairDevice(const QString& peer);
    int deviceCount() const { return static_cast<int>(m_deviceHashes.size()); }
    QString devicesPath() const { return m_devicesPath; }

    static QByteArray hashOf(QByteArrayView token);
    // $XDG_STATE_HOME/zavrix/devices, else ~/.local/state/zavrix/devices.
    static QString defaultDevicesPath();
    // Removes the devices file: every paired page must pair again. The number of pages that
    // were paired, or why the file could not go.
    static Parsed<int> forgetDevices(const QString& path);
    // The same for a running server: the paired pages' tokens are refused from this call on,
    // even when their file cannot go (then they are known again after a restart, and the
    // reason says why). The number that were paired.
    Parsed<int> forgetPairedDevices();

private:
    bool writeDevices(const std::vector<QByteArray>& lines);

    std::vector<QByteArray> m_scriptHashes;
    QString m_devicesPath;
    std::vector<QByteArray> m_deviceHashes;
    // The file's lines as read (hash, when, from where), so that rewriting it keeps them.
    std::vector<QByteArray> m_deviceLines;
    QString m_error;
};

// Reads --web-input-token-file: one token a line (16 to 256 printable characters without
// blanks), blank lines and lines starting with # left out. Refused, as ssh refuses a key, when
// others may read or write it. The tokens' SHA-256.
Parsed<std::vector<QByteArray>> readTokenFile(const QString& path);

} // namespace zavrix
