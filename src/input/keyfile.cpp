/*
 * Reads a key file into bindings that can be looked up by callback name. readKeyFile() fetches the
 * bytes within a size bound, and parseKeyFile() walks them line by line: split into fields, check
 * the name, read the numbers, sort out what is not a keyboard key, check ranges, then add the
 * binding. A bad line becomes a problem with its number and the walk goes on. KeyBindings keeps
 * the names in file order beside a hash by lower-case name, and both change only in add(). The
 * fields are views into the text, which must outlive the parse.
 */
#include "input/keyfile.h"

#include "common/nearestname.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <optional>

namespace zavrix {

namespace {

// A field of -1 means the same: cast to 32 unsigned bits, it becomes 0xFFFFFFFF.
constexpr std::uint32_t kNone = 0xFFFFFFFFu;

// 0X2F, 0x2f, 47 or -1 (a sound id or a visibility may be -1).
std::optional<std::int64_t> readNumber(QByteArrayView field) {
    bool ok = false;
    std::int64_t value = 0;
    // A bare "0x" is too short for this branch and fails as a decimal number.
    if (field.size() > 2 && field[0] == '0' && (field[1] == 'x' || field[1] == 'X'))
        value = field.sliced(2).toLongLong(&ok, 16);
    else
        value = field.toLongLong(&ok, 10);
    // The range covers both signed and unsigned 32-bit spellings, so the later casts to 32 bits
    // lose nothing but the sign.
    if (!ok || value < -0x80000000LL || value > 0xFFFFFFFFLL)
        return std::nullopt;
    return value;
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// When complete is false, fields still holds what was found, so that the message can say how many
// there were.
struct LineFields {
    std::vector<QByteArrayView> fields; // the eight before the description
    bool complete = false;
};

// The first eight fields; the description after them is free text.
LineFields splitLine(QByteArrayView line) {
    LineFields split;
    qsizetype at = 0;
    while (split.fields.size() < 8) {
        while (at < line.size() && isBlank(line[at]))
            ++at;
        // A quote or "#" where a field should begin means the description or a comment came too
        // early. Inside a field, neither is special.
        if (at == line.size() || line[at] == '"' || line[at] == '#')
            return split;
        const qsizetype start = at;
        while (at < line.size() && !isBlank(line[at]))
            ++at;
        split.fields.push_back(line.sliced(start, at - start));
    }
    split.complete = true;
    return split;
}

// Plain ASCII ranges, free of any locale. A name that passes is converted exactly by fromLatin1().
bool isCallbackName(QByteArrayView name) {
    return !name.isEmpty() && name.size() <= 100 &&
           std::all_of(name.begin(), name.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '_';
           });
}

// Quotes a field in a message, cut to 40 bytes so that a long one cannot flood the log. Latin-1
// gives a character for each byte, so bytes that are not valid UTF-8 can be shown too.
QString fieldText(QByteArrayView field) {
    return QStringLiteral("\"%1\"").arg(
        QString::fromLatin1(field.first(std::min<qsizetype>(40, field.size()))));
}

} // namespace

// The pointer leads into the hash and holds only until the bindings are next changed or replaced;
// copy what must last longer.
const KeyBinding* KeyBindings::find(const QString& callback) const {
    const auto it = m_byFolded.constFind(callback.toLower());
    return it == m_byFolded.constEnd() ? nullptr : &it.value();
}

QStringList KeyBindings::nearest(const QString& callback, int count) const {
    QStringList found;
    const QString folded = callback.toLower();
    // A name cut short or run on ("SimICPTIL", "SimICPTILSX") means the ones it is part of.
    for (const QString& name : m_names) {
        if (found.size() >= count)
            return found;
        // Under four letters nothing is matched this way: "Sim" would begin far too many names to
        // be a useful hint.
        const QString other = name.toLower();
        if (folded.size() >= 4 && (other.startsWith(folded) || folded.startsWith(other)))
            found << name;
    }
    // Else a slip of the fingers: the one nearest name, as no other is likely meant.
    if (found.isEmpty()) {
        if (const QString near = nearestName(callback, m_names); !near.isEmpty())
            found << near;
    }
    return found;
}

void KeyBindings::add(KeyBinding binding) {
    const QString folded = binding.callback.toLower();
    // Ignoring a repeat before either container is touched keeps one name per hash entry, so
    // size() counts callbacks, not lines.
    if (m_byFolded.contains(folded))
        return;
    m_names << binding.callback;
    m_byFolded.insert(folded, std::move(binding));
}

KeyFileContents parseKeyFile(QByteArrayView text) {
    KeyFileContents contents;
    // A file saved by a Windows editor may begin with a byte order mark.
    if (text.startsWith("\xEF\xBB\xBF"))
        text = text.sliced(3);
    int number = 0;
    while (!text.isEmpty()) {
        // Counted before any continue, so blank, comment and rejected lines keep the numbers in
        // step with what an editor shows.
        ++number;
        const qsizetype end = text.indexOf('\n');
        QByteArrayView line = end < 0 ? text : text.first(end);
        // The rest starts after the newline, so a last line without one is still read, and a
        // newline at the very end adds no empty line.
        text = end < 0 ? QByteArrayView() : text.sliced(end + 1);
        const auto problem = [&](const QString& reason) {
            contents.problems.push_back({number, reason});
        };
        // Checked before anything else looks at the line, so a comment that is too long is
        // reported too. A carriage return counts toward the length.
        if (line.size() > kMaxKeyFileLine) {
            problem(QStringLiteral("longer than %1 bytes").arg(kMaxKeyFileLine));
            continue;
        }
        // isBlank() does not know the carriage return, which would otherwise stick to the last
        // field of a line without a description and spoil its number.
        if (line.endsWith('\r'))
            line.chop(1);
        const qsizetype comment = line.indexOf('#');
        // Serves only to pass over blank and comment lines. The split below gets the whole line,
        // as a "#" may also stand inside the description.
        const QByteArrayView beforeComment = comment < 0 ? line : line.first(comment);
        if (beforeComment.trimmed().isEmpty())
            continue;
        const LineFields split = splitLine(line);
        if (!split.complete) {
            problem(QStringLiteral("%1 fields where a binding has 8 before its description")
                        .arg(split.fields.size()));
            continue;
        }
        const std::vector<QByteArrayView>& field = split.fields;
        if (!isCallbackName(field[0])) {
            problem(QStringLiteral("%1 is not a callback name").arg(fieldText(field[0])));
            continue;
        }
        // Index 0, the name, stays empty so that numbers[i] belongs to field[i]. Messages count
        // from 1, so numbers[3] is reported as field 4.
        std::optional<std::int64_t> numbers[8];
        bool numeric = true;
        for (int i = 1; i < 8; ++i) {
            numbers[i] = readNumber(field[i]);
            if (!numbers[i]) {
                problem(QStringLiteral("field %1 (%2) is not a number")
                            .arg(i + 1)
                            .arg(fieldText(field[i])));
                // A continue in this inner loop would only move to the next field; the flag
                // carries the failure out to the loop over lines.
                numeric = false;
                break;
            }
        }
        if (!numeric)
            continue;
        // Tested before the key fields, so the numbers of a joystick binding are not judged as
        // scan codes.
        if (*numbers[2] != 0) {
            ++contents.skipped;
            continue;
        }
        const auto key = static_cast<std::uint32_t>(*numbers[3]);
        // Comes before the range check, which would otherwise report 0xFFFFFFFF as a bad scan
        // code.
        if (field[0] == "SimDoNothing" || key == kNone) {
            ++contents.unbound;
            continue;
        }
        const auto combo = static_cast<std::uint32_t>(*numbers[5]);
        const bool hasCombo = combo != 0 && combo != kNone;
        if (key == 0 || key > 0xFF || (hasCombo && combo > 0xFF)) {
            // Names the field at fault: the key if it is out of range, else the key typed first.
            problem(QStringLiteral("scan code %1 is no key (1 to 0xFF)")
                        .arg(fieldText(field[key == 0 || key > 0xFF ? 3 : 5])));
            continue;
        }
        // Left signed and wide until checked, so that -1 is refused rather than wrapped. The bits
        // add up: 3 is Shift with Ctrl, 7 all three.
        const std::int64_t modifiers = *numbers[4];
        const std::int64_t comboModifiers = *numbers[6];
        if (modifiers < 0 || modifiers > 7 ||
            (hasCombo && (comboModifiers < 0 || comboModifiers > 7))) {
            problem(QStringLiteral("modifiers %1 are not 0 to 7 (1 Shift, 2 Ctrl, 4 Alt)")
                        .arg(fieldText(field[modifiers < 0 || modifiers > 7 ? 4 : 6])));
            continue;
        }
        KeyBinding binding{QString::fromLatin1(field[0]), {}, number};
        // The order is the typing order: key 0x2F without modifiers and first key 0x2E with 4 give
        // {0x2E, 4}, then {0x2F, 0}. The casts are exact, as the codes were checked against 0xFF
        // and the modifiers against 7.
        if (hasCombo)
            binding.strokes.push_back(
                {static_cast<std::uint8_t>(combo), static_cast<std::uint8_t>(comboModifiers)});
        binding.strokes.push_back(
            {static_cast<std::uint8_t>(key), static_cast<std::uint8_t>(modifiers)});
        // A repeated callback is dropped here without being counted or reported.
        contents.bindings.add(std::move(binding));
    }
    return contents;
}

Parsed<QByteArray> readKeyFileText(const QString& path) {
    using Read = Parsed<QByteArray>;
    const QFileInfo info(path);
    if (!info.exists())
        return Read::failure(QStringLiteral("no such file"));
    if (!info.isFile())
        return Read::failure(QStringLiteral("not a regular file"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return Read::failure(file.errorString());
    // One byte past the bound tells a file grown past it apart.
    QByteArray text = file.read(kMaxKeyFileSize + 1);
    // read() gives an empty array both on an error and for an empty file; only error() tells them
    // apart. An empty file is a success without bindings.
    if (file.error() != QFileDevice::NoError)
        return Read::failure(file.errorString());
    // A file of exactly 4 MiB still passes. The shift by 20 turns the bound's bytes into the 4 of
    // the message.
    if (text.size() > kMaxKeyFileSize)
        return Read::failure(
            QStringLiteral("larger than %1 MiB: not a key file").arg(kMaxKeyFileSize >> 20));
    return text;
}

// A failure keeps its reason and only changes type. The bytes live until the parse is done, and
// the contents hold their own strings, so no view outlasts them.
Parsed<KeyFileContents> readKeyFile(const QString& path) {
    const Parsed<QByteArray> text = readKeyFileText(path);
    if (!text)
        return text.failureAs<KeyFileContents>();
    return parseKeyFile(*text);
}

} // namespace zavrix
