/*
 * Turns the mirror's command-line options and its key variable into a receiver configuration, in
 * two stages. The option rows check each value by itself and store it in MirrorOptionsGiven;
 * resolveMirrorOptions() then judges the combination, reads the key and applies the prefix.
 * Because rules between options wait for the second stage, the options may come in any order.
 * Resolving can also rewrite the caller's shared-memory name.
 */
#include "mirrorreceiver/mirroroptions.h"

#include "core/mirrorkey.h"
#include "core/mirrorprotocol.h"
#include "linux/mirrorreceiver.h"

namespace zavrix {

std::vector<OptionRow<MirrorOptionsGiven>> mirrorOptionRows() {
    using Given = MirrorOptionsGiven;
    return {
        {QStringLiteral("mirror-listen"), QStringLiteral("[ADDRESS:]PORT"),
         QStringLiteral("Receive areas mirrored by zavrix-mirror send or "
                        "zavrix-bridge.exe --send from another machine on PORT, and "
                        "make them in /dev/shm under their own names. Without a key "
                        "on loopback only."),
         [](const QString& value, Given& given) {
             const auto endpoint = mirror::readEndpoint(value.toStdString(), HostRule::Listen);
             if (!endpoint)
                 return Checked::failure(
                     QStringLiteral("must be PORT or ADDRESS:PORT (port 1 to 65535), not %1")
                         .arg(quotedValue(value)));
             // Created at the first use and kept, so a repeated option just replaces the endpoint.
             // That this pointer is set is what later counts as --mirror-listen having been given.
             if (!given.receiver)
                 given.receiver = std::make_shared<mirror::ReceiverConfig>();
             given.receiver->listen = *endpoint;
             return accepted();
         }},
        {QStringLiteral("mirror-key-file"), QStringLiteral("FILE"),
         QStringLiteral("The mirror's pre-shared key: 64 hexadecimal characters "
                        "(ZAVRIX_MIRROR_KEY may hold them instead)."),
         // Read once all options are, where the variable is weighed against it.
         [](const QString& file, Given& given) {
             // Stored without opening the file, so an unreadable or malformed key is reported by
             // resolveMirrorOptions().
             given.keyFile = file;
             return accepted();
         }},
        {QStringLiteral("mirror-as-prefix"), QStringLiteral("PREFIX"),
         QStringLiteral("Make the mirrored areas as PREFIX + the sender's names (e.g. "
                        "Mirror-FalconSharedMemoryArea) and read PREFIX + the "
                        "--shm-name area: the mirror tried on one machine leaves the "
                        "sender's own areas alone."),
         [](const QString& prefix, Given& given) {
             // Checks the prefix alone, so a bad one is reported against this option; the full
             // area name can only be checked once --shm-name is known.
             if (const Verdict verdict = mirror::checkAreaPrefix(prefix.toStdString()); !verdict)
                 return Checked::failure(QStringLiteral("must be a prefix of area names: %1")
                                             .arg(QString::fromStdString(verdict.reason())));
             given.areaPrefix = prefix;
             return accepted();
         }},
    };
}

// shmName is both input and output. It changes only when a prefix was given and the joined name
// passed its check; on failure it is left as it was.
Parsed<MirrorOptions> resolveMirrorOptions(const MirrorOptionsGiven& given,
                                           const std::optional<QByteArray>& keyText,
                                           QString& shmName, bool keyUsedByInput) {
    using Resolved = Parsed<MirrorOptions>;
    if (!given.receiver) {
        // A key file without a receiver is an error unless the input side uses the key; a prefix
        // has no such second use.
        if (given.keyFile && !keyUsedByInput)
            return Resolved::failure(
                QStringLiteral("--mirror-key-file needs --mirror-listen or --input-listen"));
        if (given.areaPrefix)
            return Resolved::failure(QStringLiteral("--mirror-as-prefix needs --mirror-listen"));
        return MirrorOptions{};
    }
    // An empty path stands for "no file given" and a null pointer for "variable unset". The
    // pointer refers to the caller's bytes, which outlive this call.
    const auto key = mirror::readKey(given.keyFile ? given.keyFile->toStdString() : std::string(),
                                     keyText ? keyText->constData() : nullptr);
    // The option is named in the message only when a file was given, so a bad variable is not
    // blamed on --mirror-key-file.
    if (!key)
        return Resolved::failure(
            (given.keyFile ? QStringLiteral("--mirror-key-file: ") : QString()) +
            QString::fromStdString(key.reason()));
    // Works on a copy: key and prefix do not leak into the gathered values.
    auto config = std::make_shared<mirror::ReceiverConfig>(*given.receiver);
    config->key = *key;
    if (given.areaPrefix) {
        // The area named by --shm-name (the sender's name for it) is stored prefixed, and that
        // is what the server then reads.
        const bool slash = shmName.startsWith(QLatin1Char('/'));
        // The slash is taken off before joining and put back after: "/FalconSharedMemoryArea" with
        // "Mirror-" is stored as "Mirror-FalconSharedMemoryArea" and read as
        // "/Mirror-FalconSharedMemoryArea". A name given without a slash stays without one.
        const QString stored = *given.areaPrefix + shmName.mid(slash ? 1 : 0);
        if (const Verdict verdict = mirror::checkAreaName(stored.toStdString()); !verdict)
            return Resolved::failure(
                QStringLiteral("--mirror-as-prefix: the area would be stored as %1, which "
                               "cannot be: %2")
                    .arg(quotedValue(stored), QString::fromStdString(verdict.reason())));
        shmName = (slash ? QStringLiteral("/") : QString()) + stored;
        config->prefix = given.areaPrefix->toStdString();
    }
    return MirrorOptions{std::move(config)};
}

// A variable that is set but empty comes back as an empty array, not as nullopt, so readKey() can
// tell the two apart.
std::optional<QByteArray> mirrorKeyFromEnvironment() {
    if (!qEnvironmentVariableIsSet(mirror::kKeyEnvironmentVariable))
        return std::nullopt;
    return qgetenv(mirror::kKeyEnvironmentVariable);
}

} // namespace zavrix
