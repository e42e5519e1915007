// The web service as a source of inputs, in this process on loopback, with a recording handler
// behind it in place of the router: which requests reach the handler and which are refused
// (no token, a wrong one, malformed or too large bodies, the router's refusal), pairing from
// the code to a token kept hashed in a file of mode 600, five wrong codes locking pairing for
// a minute of a clock the test drives, presses on the stream and the release when it closes,
// and the token file's checks.

#include "web/inputtokens.h"
#include "web/weboptions.h"
#include "web/webservice.h"
#include "webtestsupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QWebSocket>

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace zavrix;
using namespace zavrix::test;

namespace {

const QByteArray kScriptToken = "script-token-0123456789abcdef";

struct Recorded {
    QString source;
    QString action;
    ActionRequest::Kind kind;
};

// The web service with input on, a recording handler and a clock the test moves.
struct InputService {
    explicit InputService(bool withHandlers = true) {
        devicesPath = folder.filePath(QStringLiteral("state/zavrix/devices"));
        WebInput* input =
            web.enableInput(WebInputSettings{{InputTokens::hashOf(kScriptToken)}, devicesPath},
                            [this](const QString& line) { lines.push_back(line); });
        if (withHandlers)
            input->setHandlers(handlers());
        loaded = input->load();
        started = web.start(QHostAddress(QHostAddress::LocalHost), 0);
    }
    WebInputHandlers handlers() {
        return {[this](const ActionRequest& request) {
                    requests.push_back({request.source, request.action, request.kind});
                    if (request.action == QLatin1String("SimICPTILZ"))
                        return ActionAnswer{false, QStringLiteral("SimICPTILZ is not bound in "
                                                                  "the key file; did you mean "
                                                                  "SimICPTILS?")};
                    return ActionAnswer{true, {}};
                },
                [this](const QString& source) { released.push_back(source); },
                [] {
                    return QStringList{QStringLiteral("SimICPTILS"), QStringLiteral("SimICPAA")};
                }};
    }
    HttpAnswer post(const QByteArray& path, const QByteArray& body,
                    const QByteArray& token = kScriptToken) {
        QByteArray request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        if (!token.isEmpty())
            request += "Authorization: Bearer " + token + "\r\n";
        request += "Content-Length: " + QByteArray::number(body.size()) +
                   "\r\nConnection: close\r\n\r\n" + body;
        return httpExchange(web.port(), request);
    }
    // The code of the last "input: pairing code" line.
    QByteArray shownCode() const {
        static const QRegularExpression line(
            QStringLiteral("^input: pairing code (\\d{6}) for 127\\.0\\.0\\.1$"));
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            const auto match = line.match(*it);
            if (match.hasMatch())
                return match.captured(1).toLatin1();
        }
        return {};
    }

    QTemporaryDir folder;
    QString devicesPath;
    std::int64_t nowNs = 1'000'000'000;
    FlightDataState state;
    WebService web{state, WebStatus{{}, {}, {}, {}, [this] { return nowNs; }}};
    std::vector<QString> lines;
    std::vector<Recorded> requests;
    std::vector<QString> released;
    bool loaded = false;
    bool started = false;
};

struct Refusal {
    const char* name;
    QByteArray request; // the whole request, after the request line's "POST /api/input "
    int status;
    const char* reason; // a part of the answer
};

TEST(WebInput, RefusesWhatIsNotAPressFromAKnownTokenAndHandsOnTheRest) {
    InputService service;
    ASSERT_TRUE(service.started && service.loaded);
    const QByteArray head = "HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    const QByteArray auth = "Authorization: Bearer " + kScriptToken + "\r\n";
    auto with = [&](const QByteArray& headers, const QByteArray& body) {
        return head + headers + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" +
               body;
    };
    const Refusal cases[] = {
        {"no token", with({}, R"({"press":"SimICPTILS"})"), 401, "needs a token"},
        {"another scheme",
         with("Authorization: Basic " + kScriptToken + "\r\n", R"({"press":"SimICPTILS"})"), 401,
         "needs a token"},
        {"wrong token",
         with("Authorization: Bearer script-token-0123456789abcdeF\r\n",
              R"({"press":"SimICPTILS"})"),
         401, "not known"},
        {"not JSON", with(auth, "press SimICPTILS"), 400, "not a JSON object"},
        {"an array", with(auth, R"(["SimICPTILS"])"), 400, "not a JSON object"},
        {"a number as action", with(auth, R"({"press":7})"), 400, "must be a string"},
        {"a member twice", with(auth, R"({"press":"SimICPTILS","press":"SimICPAA"})"), 400,
         "given twice"},
        {"trailing bytes", with(auth, R"({"press":"SimICPTILS"} {})"), 400, "follows"},
        {"nested", with(auth, R"({"press":{"a":1}})"), 400, "must be a string, true"},
        {"hold without down", with(auth, R"({"hold":"SimTrimNoseDown"})"), 400,
         "needs \\\"down\\\""},
        {"down as text", with(auth, R"({"hold":"SimTrimNoseDown","down":"yes"})"), 400,
         "needs \\\"down\\\""},
        {"press and hold", with(auth, R"({"press":"A","hold":"B","down":true})"), 400,
         "give one of"},
        {"unknown member", with(auth, R"({"push":"SimICPTILS"})"), 400, "unknown member"},
        {"an action with a blank", with(auth, R"({"press":"Sim ICP"})"), 400, "printable ASCII"},
        {"a lone surrogate", with(auth, R"({"press":"\ud800"})"), 400, "lone surrogate"},
        {"the token in the body", with(auth, R"({"token":"abc"})"), 400, "Authorization header"},
        {"no length", head + auth + "\r\n", 411, "Content-Length"},
        {"chunked", head + auth + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 411,
         "Content-Length"},
        {"too large", with(auth, QByteArray(HttpFront::kMaxPostBodyBytes + 1, ' ')), 413,
         "at most 4096 bytes"},
        {"refused by the router", with(auth, R"({"press":"SimICPTILZ"})"), 409,
         "did you mean SimICPTILS?"},
    };
    for (const Refusal& refusal : cases) {
        SCOPED_TRACE(refusal.name);
        const HttpAnswer answer =
            httpExchange(service.web.port(), "POST /api/input " + refusal.request);
        EXPECT_EQ(answer.status, refusal.status) << answer.body.toStdString();
        EXPECT_TRUE(answer.body.contains(refusal.reason)) << answer.body.toStdString();
        // Nothing that writes is readable by pages of other origins.
        EXPECT_FALSE(answer.headers.contains("Access-Control-Allow-Origin"));
        if (refusal.status == 401) {
            EXPECT_TRUE(answer.headers.contains("WWW-Authenticate: Bearer"));
        }
    }
    // Only the router's refusal reached the router.
    ASSERT_EQ(service.requests.size(), 1u);
    EXPECT_EQ(service.requests[0].action, QStringLiteral("SimICPTILZ"));

    HttpAnswer answer = service.post("/api/input", R"({"press":"SimICPTILS","id":7})");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "{\"accepted\":true,\"id\":7}\n");
    answer = service.post("/api/input", R"({"hold":"SimTrimNoseDown","down":true})");
    EXPECT_EQ(answer.status, 200);
    answer = service.post("/api/input", " {\"hold\" : \"SimTrimNoseDown\", \"down\" : false}\n");
    EXPECT_EQ(answer.status, 200);
    ASSERT_EQ(service.requests.size(), 4u);
    EXPECT_EQ(service.requests[1].source, QStringLiteral("web:127.0.0.1"));
    EXPECT_EQ(service.requests[1].action, QStringLiteral("SimICPTILS"));
    EXPECT_EQ(service.requests[1].kind, ActionRequest::Kind::Press);
    EXPECT_EQ(service.requests[2].kind, ActionRequest::Kind::HoldDown);
    EXPECT_EQ(service.requests[3].kind, ActionRequest::Kind::HoldUp);

    // Reading stays open: the bound callbacks, for the keypad.
    answer = httpGet(service.web.port(), "/api/input/actions");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, "{\"enabled\":true,\"actions\":[\"SimICPAA\",\"SimICPTILS\"]}\n");
    // A GET is no press.
    EXPECT_EQ(httpGet(service.web.port(), "/api/input").status, 405);
}

TEST(WebInput, WithoutARouterBehindItSaysInputIsNotSetUp) {
    InputService service(false);
    ASSERT_TRUE(service.started);
    const HttpAnswer answer = service.post("/api/input", R"({"press":"SimICPTILS"})");
    EXPECT_EQ(answer.status, 503);
    EXPECT_TRUE(answer.body.contains("input is not set up"));
    EXPECT_EQ(httpGet(service.web.port(), "/api/input/actions").body,
              "{\"enabled\":false,\"reason\":\"input is not set up\"}\n");
}

TEST(WebInput, OffWithoutWebInputAsBefore) {
    FlightDataState state;
    WebService web(state, WebStatus{});
    ASSERT_TRUE(web.start(QHostAddress(QHostAddress::LocalHost), 0));
    for (const char* path : {"/api/input", "/api/pair"}) {
        const HttpAnswer answer =
            httpExchange(web.port(), QByteArray("POST ") + path +
                                         " HTTP/1.1\r\nHost: x\r\nContent-Length: 22\r\n"
                                         "Authorization: Bearer " +
                                         kScriptToken + "\r\nConnection: close\r\n\r\n" +
                                         R"({"press":"SimICPTILS"})");
        EXPECT_EQ(answer.status, 405);
        EXPECT_TRUE(answer.body.contains("--web-input")) << answer.body.toStdString();
        EXPECT_FALSE(answer.headers.contains("Access-Control-Allow-Origin"));
    }
    const HttpAnswer actions = httpGet(web.port(), "/api/input/actions");
    EXPECT_EQ(actions.status, 200);
    EXPECT_TRUE(actions.body.startsWith("{\"enabled\":false")) << actions.body.toStdString();
    // A body larger than the POST bound is still refused as ever (413), not read.
    const HttpAnswer large = httpExchange(
        web.port(), "POST /api/input HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
    EXPECT_EQ(large.status, 413);
}

TEST(WebInput, PairingGivesATokenKeptHashedInAFileOfTheUsersAlone) {
    InputService service;
    ASSERT_TRUE(service.started);
    HttpAnswer answer = service.post("/api/pair", "", {});
    ASSERT_EQ(answer.status, 200) << answer.body.toStdString();
    const QByteArray code = service.shownCode();
    ASSERT_EQ(code.size(), 6) << "no pairing line";
    EXPECT_TRUE(service.web.input()->pendingCode().has_value());

    QByteArray wrong = code;
    wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);
    answer = service.post("/api/pair", "{\"code\":\"" + wrong + "\"}", {});
    EXPECT_EQ(answer.status, 401);
    EXPECT_TRUE(answer.body.contains("wrong code; 4 more")) << answer.body.toStdString();
    EXPECT_EQ(service.post("/api/pair", R"({"code":"12345"})", {}).status, 400);

    answer = service.post("/api/pair", "{\"code\":\"" + code + "\"}", {});
    ASSERT_EQ(answer.status, 200) << answer.body.toStdString();
    static const QRegularExpression tokenJson(
        QStringLiteral("^\\{\"token\":\"([A-Za-z0-9_-]{43})\"\\}\n$"));
    const auto match = tokenJson.match(QString::fromLatin1(answer.body));
    ASSERT_TRUE(match.hasMatch()) << answer.body.toStdString();
    const QByteArray token = match.captured(1).toLatin1();
    EXPECT_FALSE(service.web.input()->pendingCode().has_value());
    EXPECT_EQ(service.lines.back(), QStringLiteral("input: paired a page at 127.0.0.1"));
    // The code is spent.
    EXPECT_EQ(service.post("/api/pair", "{\"code\":\"" + code + "\"}", {}).status, 409);

    EXPECT_EQ(service.post("/api/input", R"({"press":"SimICPTILS"})", token).status, 200);

    // The file holds the token's hash, not the token, and only its owner may read it.
    struct stat info {};
    ASSERT_EQ(::stat(QFile::encodeName(service.devicesPath).constData(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(
        ::stat(QFile::encodeName(QFileInfo(service.devicesPath).absolutePath()).constData(), &info),
        0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    QFile file(service.devicesPath);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray stored = file.readAll();
    EXPECT_FALSE(stored.contains(token));
    EXPECT_TRUE(stored.startsWith(
        QCryptographicHash::hash(token, QCryptographicHash::Sha256).toHex() + ' '));

    // A server started later knows the page; once the devices are forgotten, none does.
    InputTokens later({}, service.devicesPath);
    ASSERT_TRUE(later.load());
    EXPECT_TRUE(later.accepts(token));
    EXPECT_FALSE(later.accepts(token.left(42)));
    const Parsed<int> forgotten = InputTokens::forgetDevices(service.devicesPath);
    ASSERT_TRUE(forgotten) << forgotten.reason().toStdString();
    EXPECT_EQ(*forgotten, 1);
    InputTokens afterForget({}, service.devicesPath);
    ASSERT_TRUE(afterForget.load());
    EXPECT_FALSE(afterForget.accepts(token));
    EXPECT_EQ(*InputTokens::forgetDevices(service.devicesPath), 0);
}

TEST(WebInput, FiveWrongCodesLockPairingForAMinute) {
    InputService service;
    ASSERT_TRUE(service.started);
    ASSERT_EQ(service.post("/api/pair", "{}", {}).status, 200);
    const QByteArray code = service.shownCode();
    ASSERT_EQ(code.size(), 6);
    const QByteArray wrong = code == "000000" ? "000001" : "000000";
    for (int i = 1; i <= 4; ++i)
        EXPECT_EQ(service.post("/api/pair", "{\"code\":\"" + wrong + "\"}", {}).status, 401) << i;
    HttpAnswer answer = service.post("/api/pair", "{\"code\":\"" + wrong + "\"}", {});
    EXPECT_EQ(answer.status, 429);
    EXPECT_TRUE(answer.body.contains("locked for 60 s")) << answer.body.toStdString();
    EXPECT_EQ(service.lines.back(),
              QStringLiteral("input: pairing locked for 60 s after five wrong codes"));
    // Locked: even the right code, and asking anew, are refused; the code shown is gone.
    EXPECT_EQ(service.post("/api/pair", "{\"code\":\"" + code + "\"}", {}).status, 429);
    service.nowNs += 59'000'000'000;
    answer = service.post("/api/pair", "", {});
    EXPECT_EQ(answer.status, 429);
    EXPECT_TRUE(answer.body.contains("locked for 1 s")) << answer.body.toStdString();
    service.nowNs += 1'000'000'000;
    EXPECT_EQ(service.post("/api/pair", "{\"code\":\"" + code + "\"}", {}).status, 409);
    ASSERT_EQ(service.post("/api/pair", "", {}).status, 200);
    EXPECT_EQ(service.post("/api/pair", "{\"code\":\"" + service.shownCode() + "\"}", {}).status,
              200);
}

TEST(WebInput, ACodeLapsesAfterTwoMinutes) {
    InputService service;
    ASSERT_TRUE(service.started);
    ASSERT_EQ(service.post("/api/pair", "", {}).status, 200);
    const QByteArray code = service.shownCode();
    service.nowNs += 120'000'000'000;
    EXPECT_FALSE(service.web.input()->pendingCode().has_value());
    EXPECT_EQ(service.post("/api/pair", "{\"code\":\"" + code + "\"}", {}).status, 409);
}

// A WebSocket client of /api/stream that collects the answers to its input messages.
struct StreamWriter {
    explicit StreamWriter(quint16 port) {
        QObject::connect(&socket, &QWebSocket::textMessageReceived, [this](const QString& m) {
            if (m.startsWith(QLatin1String("{\"input\":")))
                answers.push_back(m.toUtf8());
        });
        socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/api/stream?fields=KIAS").arg(port)));
    }
    QByteArray say(const QByteArray& message) {
        const std::size_t before = answers.size();
        socket.sendTextMessage(QString::fromUtf8(message));
        if (!waitUntil([&] { return answers.size() > before; }))
            return "no answer";
        return answers.back();
    }
    QWebSocket socket;
    std::vector<QByteArray> answers;
};

TEST(WebInput, AStreamPressesOnceItsTokenIsTakenAndLetsGoWhenItCloses) {
    InputService service;
    ASSERT_TRUE(service.started);
    StreamWriter writer(service.web.port());
    ASSERT_TRUE(
        waitUntil([&] { return writer.socket.state() == QAbstractSocket::ConnectedState; }));
    EXPECT_TRUE(writer.say(R"({"press":"SimICPTILS","id":"a"})")
                    .startsWith(R"({"input":{"accepted":false,"status":401,)"));
    EXPECT_TRUE(
        writer.say(R"({"token":"not-the-script-token-at-all"})").contains("\"status\":401"));
    EXPECT_EQ(writer.say("{\"token\":\"" + kScriptToken + "\"}"),
              R"({"input":{"accepted":true,"writing":true}})");
    EXPECT_EQ(writer.say(R"({"press":"SimICPTILS","id":"a"})"),
              R"({"input":{"accepted":true,"id":"a"}})");
    EXPECT_EQ(writer.say(R"({"hold":"SimTrimNoseDown","down":true,"id":2})"),
              R"({"input":{"accepted":true,"id":2}})");
    EXPECT_TRUE(writer.say(R"({"press":"SimICPTILZ","id":3})").contains("did you mean"));
    EXPECT_TRUE(writer.say("{\"press\":").contains("\"status\":400"));
    ASSERT_EQ(service.requests.size(), 3u);
    const QString source = service.requests[0].source;
    EXPECT_EQ(source, QStringLiteral("web:127.0.0.1:%1").arg(writer.socket.localPort()));
    EXPECT_EQ(service.requests[1].kind, ActionRequest::Kind::HoldDown);
    EXPECT_TRUE(service.released.empty());

    writer.socket.close();
    ASSERT_TRUE(waitUntil([&] { return !service.released.empty(); }));
    EXPECT_EQ(service.released, std::vector<QString>{source});
}

// Pairs a page as the keypad does: asks, reads the code from the server's line, types it.
QByteArray pairedToken(InputService& service) {
    if (service.post("/api/pair", "", {}).status != 200)
        return {};
    const HttpAnswer answer =
        service.post("/api/pair", "{\"code\":\"" + service.shownCode() + "\"}", {});
    static const QRegularExpression tokenJson(QStringLiteral("^\\{\"token\":\"([^\"]+)\"\\}\n$"));
    const auto match = tokenJson.match(QString::fromLatin1(answer.body));
    return match.hasMatch() ? match.captured(1).toLatin1() : QByteArray();
}

TEST(WebInput, ForgettingPairedPagesInTheRunningServiceRefusesThemAtOnce) {
    InputService service;
    ASSERT_TRUE(service.started);
    const QByteArray token = pairedToken(service);
    ASSERT_FALSE(token.isEmpty());
    StreamWriter page(service.web.port());
    StreamWriter script(service.web.port());
    ASSERT_TRUE(waitUntil([&] {
        return page.socket.state() == QAbstractSocket::ConnectedState &&
               script.socket.state() == QAbstractSocket::ConnectedState;
    }));
    ASSERT_TRUE(page.say("{\"token\":\"" + token + "\"}").contains("\"writing\":true"));
    ASSERT_TRUE(script.say("{\"token\":\"" + kScriptToken + "\"}").contains("\"writing\":true"));
    ASSERT_TRUE(
        page.say(R"({"hold":"SimTrimNoseDown","down":true})").contains("\"accepted\":true"));
    ASSERT_EQ(service.post("/api/input", R"({"press":"SimICPTILS"})", token).status, 200);
    const QString pageSource = QStringLiteral("web:127.0.0.1:%1").arg(page.socket.localPort());

    const Parsed<int> forgotten = service.web.input()->forgetPairedDevices();
    ASSERT_TRUE(forgotten) << forgotten.reason().toStdString();
    EXPECT_EQ(*forgotten, 1);
    EXPECT_EQ(service.lines.back(),
              QStringLiteral("input: forgot 1 paired page (%1)").arg(service.devicesPath));
    EXPECT_FALSE(QFileInfo::exists(service.devicesPath));
    // The page's hold is let go at once; nobody else's.
    EXPECT_EQ(service.released, std::vector<QString>{pageSource});

    const std::size_t handed = service.requests.size();
    EXPECT_EQ(service.post("/api/input", R"({"press":"SimICPTILS"})", token).status, 401);
    EXPECT_TRUE(page.say(R"({"press":"SimICPTILS","id":1})")
                    .startsWith(R"({"input":{"accepted":false,"status":401,)"));
    EXPECT_TRUE(page.say(R"({"hold":"SimTrimNoseDown","down":false})").contains("\"status\":401"));
    EXPECT_TRUE(page.say("{\"token\":\"" + token + "\"}").contains("\"status\":401"));
    EXPECT_EQ(service.requests.size(), handed);
    // The token file's scripts write on, over HTTP and on their stream.
    EXPECT_EQ(service.post("/api/input", R"({"press":"SimICPTILS"})").status, 200);
    EXPECT_EQ(script.say(R"({"press":"SimICPTILS","id":2})"),
              R"({"input":{"accepted":true,"id":2}})");

    // Nothing paired is nothing forgotten; a page may pair again.
    EXPECT_EQ(*service.web.input()->forgetPairedDevices(), 0);
    const QByteArray again = pairedToken(service);
    ASSERT_FALSE(again.isEmpty());
    EXPECT_EQ(service.post("/api/input", R"({"press":"SimICPTILS"})", again).status, 200);
}

TEST(WebInput, APairedPageIsRefusedEvenWhenItsFileCannotGo) {
    InputService service;
    ASSERT_TRUE(service.started);
    const QByteArray token = pairedToken(service);
    ASSERT_FALSE(token.isEmpty());
    // A folder where the file was: no unlink removes it, whoever runs the test.
    ASSERT_TRUE(QFile::remove(service.devicesPath));
    ASSERT_TRUE(QDir().mkdir(service.devicesPath));

    const Parsed<int> forgotten = service.web.input()->forgetPairedDevices();
    ASSERT_FALSE(forgotten);
    EXPECT_TRUE(forgotten.reason().startsWith(QStringLiteral("cannot remove")))
        << forgotten.reason().toStdString();
    EXPECT_TRUE(service.lines.back().startsWith(
        QStringLiteral("input: paired pages forgotten until the server restarts: cannot remove")));
    EXPECT_EQ(service.post("/api/input", R"({"press":"SimICPTILS"})", token).status, 401);
}

TEST(WebInputOptions, TheTokenFileMustBeTheUsersAloneAndHoldTokens) {
    QTemporaryDir folder;
    int files = 0;
    auto tokenFile = [&](const QByteArray& text, QFile::Permissions permissions) {
        const QString path = folder.filePath(QStringLiteral("tokens-%1").arg(++files));
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        file.write(text);
        file.close();
        file.setPermissions(permissions);
        return path;
    };
    const auto mine = QFile::ReadOwner | QFile::WriteOwner;
    std::vector<OptionRow<WebOptions>> rows = webOptionRows();
    const auto row = std::find_if(rows.begin(), rows.end(), [](const auto& r) {
        return r.name == QLatin1String("web-input-token-file");
    });
    ASSERT_NE(row, rows.end());
    struct Case {
        const char* name;
        QString path;
        const char* reason; // empty: taken
    };
    const Case cases[] = {
        {"two tokens, a comment, blank lines",
         tokenFile("# the panel's buttons\n" + kScriptToken + "\n\n  another-token-abcdefgh  \n",
                   mine),
         ""},
        {"readable by others", tokenFile(kScriptToken + "\n", mine | QFile::ReadOther),
         "is open to others (mode 0604)"},
        {"readable by the group", tokenFile(kScriptToken + "\n", mine | QFile::ReadGroup),
         "chmod 600"},
        {"a short token", tokenFile("short\n", mine), "line 1: a token is 16 to 256"},
        {"no token", tokenFile("# none yet\n\n", mine), "holds no token"},
        {"no file", folder.filePath(QStringLiteral("missing")), "cannot read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WebOptions options;
        const Checked checked = row->apply(c.path, options);
        if (*c.reason == 0) {
            ASSERT_TRUE(checked) << checked.reason().toStdString();
            ASSERT_EQ(options.tokenHashes.size(), 2u);
            EXPECT_EQ(options.tokenHashes[1], InputTokens::hashOf("another-token-abcdefgh"));
        } else {
            ASSERT_FALSE(checked);
            EXPECT_TRUE(checked.reason().contains(QLatin1String(c.reason)))
                << checked.reason().toStdString();
        }
    }
    WebOptions options;
    options.input = true;
    EXPECT_EQ(checkWebOptions(options).reason(),
              QStringLiteral("--web-input needs --web [ADDRESS:]PORT"));
    options.input = false;
    options.tokenFile = QStringLiteral("/x");
    options.endpoint = WebEndpoint{};
    EXPECT_EQ(checkWebOptions(options).reason(),
              QStringLiteral("--web-input-token-file needs --web-input"));
}

} // namespace

namespace {

TEST(WebInput, ForgetDevicesRemovesThePairedPagesOfTheStateFolder) {
    QTemporaryDir state;
    const QByteArray before = qgetenv("XDG_STATE_HOME");
    qputenv("XDG_STATE_HOME", QFile::encodeName(state.path()));
    const QString path = InputTokens::defaultDevicesPath();
    EXPECT_EQ(path, state.filePath(QStringLiteral("zavrix/devices")));
    InputTokens tokens({}, path);
    ASSERT_TRUE(tokens.pairDevice(QStringLiteral("192.0.2.7")));
    std::vector<QString> lines;
    const LineSink say = [&](const QString& line) { lines.push_back(line); };
    EXPECT_EQ(forgetPairedDevices(say), 0);
    EXPECT_EQ(forgetPairedDevices(say), 0);
    EXPECT_EQ(lines, (std::vector<QString>{
                         QStringLiteral("input: forgot 1 paired page (%1)").arg(path),
                         QStringLiteral("input: forgot 0 paired pages (%1)").arg(path)}));
    EXPECT_FALSE(QFileInfo::exists(path));
    qputenv("XDG_STATE_HOME", before);
}

} // namespace
