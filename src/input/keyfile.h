#pragma once

#include "common/parsed.h"
#include "core/inputcommands.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QHash>
#include <QString>
#include <QStringList>

#include <vector>

namespace zavrix {

// The simulator's key file (.key), which binds each callback to the keys that trigger it.
// A line is whitespace-separated: callback, sound id, binding kind (0: a key; any other: a
// joystick or other binding, skipped), key (DirectInput scan code, 0X2F or 47), its modifiers
// (1 Shift, 2 Ctrl, 4 Alt), a key typed first (0 or 0XFFFFFFFF: none) with its own modifiers,
// visibility, and a description in quotes. "#" starts a comment.
struct KeyFileProblem {
    int line = 0; // counted from 1
    QString reason;
    friend bool operator==(const KeyFileProblem&, const KeyFileProblem&) = default;
};

struct KeyBinding {
    QString callback;                       // as the file spells it
    std::vector<mirror::KeyStroke> strokes; // the key typed first (if any), then the key
    int line = 0;
};

class KeyBindings {
public:
    // The binding of a callback, in any case; null when the file binds none.
    const KeyBinding* find(const QString& callback) const;
    // Up to `count` bound callbacks nearest a name the file does not bind: those it starts or
    // that start it (in the file's order), else the one nearest by edit distance.
    QStringList nearest(const QString& callback, int count = 3) const;
    // Every bound callback, in the file's order.
    const QStringList& names() const { return m_names; }
    int size() const { return static_cast<int>(m_names.size()); }

    // The first keyboard binding of a callback wins: the later ones are other keys for it.
    void add(KeyBinding binding);

private:
    QHash<QString, KeyBinding> m_byFolded; // lower-case callback -> binding
    QStringList m_names;
};

struct KeyFileContents {
    KeyBindings bindings;
    int skipped = 0; // joystick and other bindings
    int unbound = 0; // SimDoNothing and keys 0XFFFFFFFF
    std::vector<KeyFileProblem> problems;
};

// Bounds on the file, which is outside input.
inline constexpr qint64 kMaxKeyFileSize = 4 * 1024 * 1024; // bytes; real ones are under 200 KiB
inline constexpr qsizetype kMaxKeyFileLine = 1024;         // bytes

// Every line read; a line that does not parse is a problem with its line number, never fatal.
KeyFileContents parseKeyFile(QByteArrayView text);
// The file's bytes (at most kMaxKeyFileSize), or why it cannot be read.
Parsed<QByteArray> readKeyFileText(const QString& path);
// The file read and parsed.
Parsed<KeyFileContents> readKeyFile(const QString& path);

} // namespace zavrix
