/*
 * Lists the web options as rows and checks that they fit together. Each row that takes a value has
 * a function that stores it in WebOptions or returns the reason for refusing it, leaving the
 * options untouched in that case. What one option needs of another is checked in checkWebOptions()
 * alone, after everything is read: a row cannot know whether its partner is still to come.
 */
#include "web/weboptions.h"

#include "web/inputtokens.h"

#include <QFileInfo>

namespace zavrix {

std::vector<OptionRow<WebOptions>> webOptionRows() {
    return {
        {QStringLiteral("web"), QStringLiteral("[ADDRESS:]PORT"),
         QStringLiteral("Serve the live page, /api/flightdata and the /api/stream WebSocket on "
                        "PORT, on every interface or on ADDRESS only (e.g. 127.0.0.1:8080, "
                        "[::1]:8080). Off by default."),
         [](const QString& value, WebOptions& options) {
             // A number such as 70000 passes the parser. The range check after it is what lets
             // WebChannel::start() narrow the port to 16 bits without changing it.
             auto endpoint = parseWebEndpoint(value);
             if (!endpoint)
                 return Checked::failure(endpoint.reason());
             // Refused here like every other port option, not once the window is up (0: any
             // free port).
             if (!isPortInRange(endpoint->port))
                 return Checked::failure(QStringLiteral("the port must be from 0 to 65535, not %1")
                                             .arg(endpoint->port));
             options.endpoint = std::move(endpoint).value();
             return accepted();
         }},
        {QStringLiteral("web-root"), QStringLiteral("DIR"),
         QStringLiteral("Also serve the files under DIR (your own pages, lamps.json, "
                        "rwr-names.json) on the --web port; the built-in pages win on a name "
                        "clash. No listings, dotfiles or links out of DIR."),
         [](const QString& value, WebOptions& options) {
             const QFileInfo directory(value);
             // Looked at once, when the option is read; a folder that goes away later is not
             // noticed here.
             if (!directory.isDir() || !directory.isReadable())
                 return Checked::failure(
                     QStringLiteral("%1 is not a folder that can be read").arg(quotedValue(value)));
             // Made absolute so that the folder stays the same if the working directory changes.
             options.root = directory.absoluteFilePath();
             return accepted();
         }},
        switchRow<WebOptions>(
            QStringLiteral("web-input"),
            QStringLiteral("Let pages and scripts press the simulator's controls through the "
                           "--web port: POST /api/input, messages on /api/stream and the /icp "
                           "keypad, each with a token (--web-input-token-file, or a page "
                           "paired with a code the server shows). Off by default."),
            &WebOptions::input),
        {QStringLiteral("web-input-token-file"), QStringLiteral("FILE"),
         QStringLiteral("Tokens that may press controls (Authorization: Bearer TOKEN), one a "
                        "line, 16 to 256 characters; the file must be yours alone (chmod 600)."),
         [](const QString& value, WebOptions& options) {
             Parsed<std::vector<QByteArray>> hashes = readTokenFile(value);
             if (!hashes)
                 return Checked::failure(hashes.reason());
             // The options carry hashes from here on, not the tokens themselves.
             options.tokenHashes = std::move(hashes).value();
             // The path also marks the option as given: checkWebOptions() tests it and not the
             // list of hashes.
             options.tokenFile = QFileInfo(value).absoluteFilePath();
             return accepted();
         }},
        switchRow<WebOptions>(
            QStringLiteral("web-replay"),
            QStringLiteral("Let the /recordings page and scripts replay a flight of the --record "
                           "folder into a shared-memory area for a test setup (zavrix-feed "
                           "--replay), with a --web-input token; never into an area that exists "
                           "without a zavrix-feed writing it. Off by default."),
            &WebOptions::replay),
        switchRow<WebOptions>(
            QStringLiteral("forget-devices"),
            QStringLiteral("Forget every page paired for --web-input (each must pair again; the "
                           "token file's tokens stay) and exit."),
            &WebOptions::forgetDevices),
    };
}

// The first mismatch found is the one reported. The needs form a chain, replay on input on
// endpoint: --web-replay with just --web is told about --web-input.
Checked checkWebOptions(const WebOptions& options) {
    if (options.root && !options.endpoint)
        return Checked::failure(QStringLiteral("--web-root needs --web [ADDRESS:]PORT"));
    if (options.input && !options.endpoint)
        return Checked::failure(QStringLiteral("--web-input needs --web [ADDRESS:]PORT"));
    // Testing input is enough here, because the check above has already made sure that input comes
    // with an endpoint.
    if (options.replay && !options.input)
        return Checked::failure(
            QStringLiteral("--web-replay needs --web-input, whose tokens may start a replay"));
    if (options.tokenFile && !options.input)
        return Checked::failure(QStringLiteral("--web-input-token-file needs --web-input"));
    return accepted();
}

} // namespace zavrix
