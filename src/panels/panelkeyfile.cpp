#include "panels/panelkeyfile.h"

#include "core/mirrorkey.h"

#include <QFile>

namespace zavrix {

static_assert(std::tuple_size_v<PanelInputKey> == std::tuple_size_v<mirror::Key>,
              "a board's key is a mirror key: the same file, read the same way");

Parsed<PanelInputKey> readPanelKeyFile(const QString& path) {
    using Result = Parsed<PanelInputKey>;
    // The mirror's one reading of a key file: a regular file only, never waited on, refused
    // when others may read or write it.
    const auto key = mirror::readKey(QFile::encodeName(path).toStdString(), nullptr);
    if (!key)
        return Result::failure(QString::fromStdString(key.reason()));
    if (!*key)
        return Result::failure(QStringLiteral("no key file named"));
    PanelInputKey bytes{};
    std::copy(key->value().begin(), key->value().end(), bytes.begin());
    return bytes;
}

} // namespace zavrix
