/*
 * Describes the input options as rows of name, placeholder, help text and a function that checks
 * the value and stores it in InputOptions. A row's function sees its own value and writes nothing
 * when it refuses it. What depends on several options together is left to checkInputOptions(),
 * which is meaningful only once all of them have been read.
 */
#include "input/inputoptions.h"

#include "common/hostport.h"
#include "common/wholenumber.h"

#include <QFileInfo>

namespace zavrix {

std::vector<OptionRow<InputOptions>> inputOptionRows() {
    return {
        {QStringLiteral("keys"), QStringLiteral("FILE"),
         QStringLiteral("The simulator's key file (.key): actions name its callbacks "
                        "(SimICPTILS), typed with the keys it binds them to. Read again "
                        "whenever it changes."),
         [](const QString& value, InputOptions& options) {
             if (value.isEmpty())
                 return Checked::failure(QStringLiteral("needs a file"));
             // A file that does not exist passes, and only an existing folder is refused here.
             const QFileInfo file(value);
             if (file.exists() && file.isDir())
                 return Checked::failure(
                     QStringLiteral("%1 is a folder, not a key file").arg(quotedValue(value)));
             // The absolute path keeps pointing at the same file should the working directory
             // change later. It can be formed for a missing file too, where a canonical path would
             // be empty.
             options.keysFile = file.absoluteFilePath();
             return accepted();
         }},
        {QStringLiteral("input-press-ms"), QStringLiteral("MS"),
         QStringLiteral("How long a press holds its key down, 1 to 1000 milliseconds "
                        "(default 40)."),
         [](const QString& value, InputOptions& options) {
             const Result<std::uint64_t> ms = readWholeNumber(value.toStdString(), 1, 1000);
             if (!ms)
                 return Checked::failure(
                     QStringLiteral("must be a whole number of milliseconds from 1 to 1000, "
                                    "not %1")
                         .arg(quotedValue(value)));
             // The range check has capped the value at 1000, so the cast to int loses nothing.
             options.pressMs = static_cast<int>(*ms);
             // Kept apart from the value, because a given 40 looks just like the default and
             // checkInputOptions() has to know the difference.
             options.pressMsGiven = true;
             return accepted();
         }},
        {QStringLiteral("input-listen"), QStringLiteral("[ADDRESS:]PORT"),
         QStringLiteral("Wait on PORT (41002 is the usual one) for zavrix-bridge.exe --input, "
                        "which types the actions beside the simulator. Without a key on "
                        "loopback only."),
         [](const QString& value, InputOptions& options) {
             // One wording for two cases: no port in the value, and a port that is no whole number
             // from 1 to 65535, such as 0 or 70000.
             const auto refused = [&value] {
                 return Checked::failure(
                     QStringLiteral("must be PORT or ADDRESS:PORT (port 1 to 65535), not %1")
                         .arg(quotedValue(value)));
             };
             const std::string text = value.toStdString();
             const Result<HostPort> split =
                 readHostPort(text, HostRule::Listen, {text, "[::1]:41002"});
             // The reason from readHostPort() is passed on as it is, since it knows which part of
             // the address it could not read.
             if (!split)
                 return Checked::failure(QString::fromStdString(split.reason()));
             if (!split->port)
                 return refused();
             const Result<std::uint64_t> port = readWholeNumber(*split->port, 1, 65535);
             if (!port)
                 return refused();
             // At most 65535 gets this far, the largest value 16 bits hold, so the narrowing keeps
             // the port intact.
             options.listen = InputListen{QString::fromStdString(split->host),
                                          static_cast<std::uint16_t>(*port)};
             return accepted();
         }},
    };
}

Checked checkInputOptions(const InputOptions& options) {
    // A press time has no effect while nothing asks for input, so it is refused instead of being
    // silently ignored: "--input-press-ms 60" alone fails, and adding either --keys or
    // --input-listen makes it pass.
    if (options.pressMsGiven && !options.asked())
        return Checked::failure(
            QStringLiteral("--input-press-ms needs --keys FILE or --input-listen [ADDRESS:]PORT"));
    return accepted();
}

} // namespace zavrix
