// The real server's --web-root and /api/history on loopback: the user's files beside the
// dashboard's, nothing else from the disk, and the recent past of the record the area held.

#include "jsoncheck.h"
#include "testarea.h"
#include "webserverprocess.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace zavrix;
using namespace zavrix::test;

namespace {

// Starts the real server process on a test record area, sends it HTTP requests on loopback and
// checks the status, headers and body that come back. One parameterized suite runs its path cases
// against a single shared folder, area and server, while the other tests create their own. The
// area, and the folder where one is used, must exist before the server starts, and the printed
// port must be known before the first request. Files that must stay private contain the word
// SECRET, so one search of an answer shows whether any of them went out.
const QString kServer = QStringLiteral(ZAVRIX_SERVER_PATH);
constexpr std::size_t kOpenFalconSize = recordSize(MemoryModel::OF);

void writeFile(const QString& path, const QByteArray& content) {
    // QFile creates no parent folders, so nested paths such as /cockpit/ded.html need them made
    // first.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // A fatal assertion returns from this helper only: the test is marked as failed, but the
    // caller carries on.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(content);
}

void link(const QString& target, const QString& path) {
    ASSERT_TRUE(QFile::link(target, path)) << path.toStdString();
}

// A web root with pages in it, and secrets beside and inside it that must never go out.
class WebRootFolder {
public:
    WebRootFolder() {
        const QString top = m_dir.path();
        root = top + QStringLiteral("/root");
        writeFile(top + QStringLiteral("/secret.txt"), "SECRET outside");
        writeFile(top + QStringLiteral("/outside/secret.txt"), "SECRET in a folder outside");
        writeFile(root + QStringLiteral("/mine.html"), "<p>my page</p>");
        writeFile(root + QStringLiteral("/cockpit/ded.html"), "<p>my DED</p>");
        writeFile(root + QStringLiteral("/cockpit/index.html"), "<p>cockpit</p>");
        writeFile(root + QStringLiteral("/index.html"), "SECRET a page the dashboard's hides");
        writeFile(root + QStringLiteral("/lamps.json"), "{\"zavrixLamps\":1,\"lamps\":[]}");
        writeFile(root + QStringLiteral("/favicon.ico"), "my icon");
        writeFile(root + QStringLiteral("/.hidden"), "SECRET dotfile");
        writeFile(root + QStringLiteral("/.git/config"), "SECRET dot folder");
        writeFile(root + QStringLiteral("/empty/.keep"), "");
        link(top + QStringLiteral("/secret.txt"), root + QStringLiteral("/link-out.txt"));
        link(top + QStringLiteral("/outside"), root + QStringLiteral("/folder-out"));
        link(root + QStringLiteral("/mine.html"), root + QStringLiteral("/link-in.html"));
        link(root + QStringLiteral("/.hidden"), root + QStringLiteral("/link-to-dotfile"));
    }
    QString root;

private:
    // Owns the whole tree and removes it on destruction, so this object must outlive any server
    // that uses root.
    QTemporaryDir m_dir;
};

struct PathCase {
    const char* target; // the request target exactly as sent
    int status;
    const char* body; // what the answer holds (200 only)
};

class WebRootRequest : public testing::TestWithParam<PathCase> {
protected:
    // Runs once before the first case, so all cases share one server start. Port 0 in the address
    // lets the system pick a free port, which is then read from the server's output.
    static void SetUpTestSuite() {
        s_folder = new WebRootFolder;
        s_area = new TestArea(uniqueAreaName(), kOpenFalconSize);
        s_server = new WebServerProcess(kServer, s_area->name(),
                                        {QStringLiteral("--web"), QStringLiteral("127.0.0.1:0"),
                                         QStringLiteral("--web-root"), s_folder->root});
        // Stays 0 if the server exits or prints no port in time; each case checks for that itself.
        s_port = s_server->waitForWebPort();
    }
    // Goes in reverse order of creation, so the server is gone before its area and folder are
    // removed.
    static void TearDownTestSuite() {
        delete s_server;
        delete s_area;
        delete s_folder;
    }
    static inline WebRootFolder* s_folder = nullptr;
    static inline TestArea* s_area = nullptr;
    static inline WebServerProcess* s_server = nullptr;
    static inline quint16 s_port = 0;
};

TEST_P(WebRootRequest, ServesOnlyRegularFilesUnderTheFolder) {
    ASSERT_NE(s_port, 0) << s_server->errors().toStdString();
    const PathCase& c = GetParam();
    const HttpAnswer answer = httpGet(s_port, c.target);
    EXPECT_EQ(answer.status, c.status) << c.target << ": " << answer.body.toStdString();
    // Checked for every status, so a 404 whose body carried a private file's text would fail too.
    EXPECT_FALSE(answer.body.contains("SECRET")) << c.target << ": " << answer.body.toStdString();
    // The other cases have a null body, which must not reach contains().
    if (c.status == 200) {
        EXPECT_TRUE(answer.body.contains(c.body)) << c.target << ": " << answer.body.toStdString();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Targets, WebRootRequest,
    testing::Values(
        // The user's pages.
        PathCase{"/mine.html", 200, "my page"}, PathCase{"/cockpit/ded.html", 200, "my DED"},
        PathCase{"/cockpit/", 200, "cockpit"}, PathCase{"/link-in.html", 200, "my page"},
        PathCase{"/lamps.json", 200, "zavrixLamps"}, PathCase{"/favicon.ico", 200, "my icon"},
        // The dashboard's names win.
        PathCase{"/index.html", 200, "Zavrix Data Server"},
        PathCase{"/", 200, "Zavrix Data Server"}, PathCase{"/zavrix.js", 200, "Zavrix.connect"},
        // Climbing out, plain and encoded.
        PathCase{"/../secret.txt", 404, nullptr},
        PathCase{"/cockpit/../../secret.txt", 404, nullptr},
        PathCase{"/%2e%2e/secret.txt", 404, nullptr},
        PathCase{"/%2E%2E%2Fsecret.txt", 404, nullptr},
        PathCase{"/cockpit/..%2f..%2fsecret.txt", 404, nullptr},
        PathCase{"/..%5csecret.txt", 404, nullptr},
        PathCase{"/%252e%252e/secret.txt", 404, nullptr}, PathCase{"//etc/passwd", 404, nullptr},
        PathCase{"/%2fetc/passwd", 404, nullptr}, PathCase{"/mine.html%00.txt", 404, nullptr},
        // Links that lead out, dotfiles and dot folders, folders themselves.
        PathCase{"/link-out.txt", 404, nullptr}, PathCase{"/folder-out/secret.txt", 404, nullptr},
        PathCase{"/link-to-dotfile", 404, nullptr}, PathCase{"/.hidden", 404, nullptr},
        PathCase{"/%2ehidden", 404, nullptr}, PathCase{"/.git/config", 404, nullptr},
        PathCase{"/empty/.keep", 404, nullptr}, PathCase{"/empty/", 404, nullptr},
        PathCase{"/empty", 404, nullptr}, PathCase{"/cockpit", 404, nullptr},
        PathCase{"/nothing.html", 404, nullptr},
        // The API's names are never files.
        PathCase{"/api/anything", 404, nullptr}),
    [](const testing::TestParamInfo<PathCase>& info) {
        std::string name = std::to_string(info.index) + "_";
        for (const char* c = info.param.target; *c != 0; ++c)
            name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
        return name;
    });

// Covers a valid folder without --web, then --web with a path that doesn't exist, then with a
// regular file. In each case the server must end by itself with exit code 2 and name the reason.
TEST(WebRootOption, WithoutWebOrAFolderIsAUsageError) {
    const QTemporaryDir dir;
    const QString file = dir.path() + QStringLiteral("/file");
    writeFile(file, "x");
    const struct {
        QStringList arguments;
        const char* error;
    } cases[] = {
        {{QStringLiteral("--web-root"), dir.path()}, "--web-root needs --web"},
        {{QStringLiteral("--web"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--web-root"),
          dir.path() + QStringLiteral("/missing")},
         "is not a folder"},
        {{QStringLiteral("--web"), QStringLiteral("127.0.0.1:0"), QStringLiteral("--web-root"),
          file},
         "is not a folder"},
    };
    TestArea area(uniqueAreaName(), kOpenFalconSize);
    for (const auto& c : cases) {
        WebServerProcess server(kServer, area.name(), c.arguments);
        // The exit code means something only once the process has ended. A server that accepted
        // the arguments and kept running fails here after ten seconds.
        ASSERT_TRUE(server.process().waitForFinished(10000));
        EXPECT_EQ(server.process().exitCode(), 2) << c.error;
        EXPECT_TRUE(server.errors().contains(QString::fromLatin1(c.error)))
            << server.errors().toStdString();
    }
}

// The option comes from the one option table: the settings file takes it as well.
TEST(WebRootOption, WorksFromTheSettingsFile) {
    const WebRootFolder folder;
    const QTemporaryDir dir;
    const QString settings = dir.path() + QStringLiteral("/zavrix-server.conf");
    writeFile(settings, "web=127.0.0.1:0\nweb-root=" + folder.root.toUtf8() + "\n");
    TestArea area(uniqueAreaName(), kOpenFalconSize);
    // Neither --web nor --web-root is on the command line, so a port and a served page prove that
    // both came from the file.
    WebServerProcess server(kServer, area.name(), {QStringLiteral("--config"), settings});
    const quint16 port = server.waitForWebPort();
    ASSERT_NE(port, 0) << server.errors().toStdString();
    const HttpAnswer answer = httpGet(port, "/cockpit/ded.html");
    EXPECT_EQ(answer.status, 200);
    // Compares the whole body, so anything added around the file's content would fail.
    EXPECT_EQ(answer.body, "<p>my DED</p>");
    EXPECT_TRUE(answer.headers.contains("Content-Type: text/html; charset=utf-8"))
        << answer.headers.toStdString();
}

std::vector<std::byte> bytesOf(const FlightRecord& record) {
    std::vector<std::byte> bytes(kOpenFalconSize);
    encodeRecord(RecordLayout::OpenFalcon, record, bytes);
    return bytes;
}

// A plot opened now gets what the area held in the seconds before, value for value.
TEST(History, HoldsTheValuesTheAreaHeldInOrder) {
    TestArea area(uniqueAreaName(), kOpenFalconSize);
    WebServerProcess server(kServer, area.name(),
                            {QStringLiteral("--web"), QStringLiteral("127.0.0.1:0"),
                             QStringLiteral("--interval"), QStringLiteral("10")});
    const quint16 port = server.waitForWebPort();
    ASSERT_NE(port, 0) << server.errors().toStdString();
    const std::vector<float> written{0.1f, -0.0f, std::bit_cast<float>(0x7fc00001u), 350.5f,
                                     1.0e20f};
    FlightRecord record{};
    for (std::size_t i = 0; i < written.size(); ++i) {
        record.KIAS = written[i];
        record.VersionNum = static_cast<std::int32_t>(i + 1);
        area.write(bytesOf(record));
        // Each value stays long enough to be read and to fall into a sample of its own.
        ASSERT_TRUE(waitUntil([&] {
            const RawJson now =
                RawJsonReader::parse(httpGet(port, "/api/flightdata").body.toStdString());
            return now.find("VersionNum") &&
                   now.find("VersionNum")->number == std::to_string(i + 1);
        }));
        QTest::qWait(40);
    }
    const HttpAnswer answer = httpGet(port, "/api/history?fields=KIAS,VersionNum&seconds=60");
    ASSERT_EQ(answer.status, 200) << answer.body.toStdString();
    const RawJson json = RawJsonReader::parse(answer.body.toStdString());
    const std::vector<RawJson>& versions = json.find("VersionNum")->items;
    const std::vector<RawJson>& kias = json.find("KIAS")->items;
    ASSERT_EQ(json.find("t")->items.size(), versions.size());
    // The newest sample of each version holds the value written with it.
    for (std::size_t i = 0; i < written.size(); ++i) {
        std::optional<std::size_t> last;
        for (std::size_t k = 0; k < versions.size(); ++k) {
            if (versions[k].number == std::to_string(i + 1))
                last = k;
        }
        ASSERT_TRUE(last.has_value()) << "version " << i + 1 << " missing";
        expectSingle(kias[*last], written[i], "KIAS " + std::to_string(i));
    }
    // The times rise.
    for (std::size_t k = 1; k < json.find("t")->items.size(); ++k)
        EXPECT_LT(std::stoll(json.find("t")->items[k - 1].number),
                  std::stoll(json.find("t")->items[k].number));

    const HttpAnswer refused = httpGet(port, "/api/history?fields=DEDLines");
    EXPECT_EQ(refused.status, 400);
    EXPECT_TRUE(refused.body.contains("not a number field")) << refused.body.toStdString();
}

// One kept-alive connection asking one request after another, blocking with a deadline.
class KeepAliveClient {
public:
    explicit KeepAliveClient(quint16 port)
        : m_port(port) {}
    ~KeepAliveClient() { close(); }
    KeepAliveClient(const KeepAliveClient&) = delete;
    KeepAliveClient& operator=(const KeepAliveClient&) = delete;

    // The answer to GET path; status 0 when none came whole within timeoutMs.
    HttpAnswer get(const QByteArray& path, int timeoutMs) {
        if (m_fd < 0 && !open())
            return {};
        const QByteArray request = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
        if (::send(m_fd, request.constData(), static_cast<size_t>(request.size()), MSG_NOSIGNAL) !=
            request.size()) {
            close();
            return {};
        }
        QElapsedTimer timer;
        timer.start();
        while (true) {
            const qsizetype end = m_buffer.indexOf("\r\n\r\n");
            if (end >= 0) {
                HttpAnswer answer;
                answer.headers = m_buffer.left(end);
                static const QRegularExpression length(
                    QStringLiteral("(?i)content-length: *(\\d+)"));
                const auto match = length.match(QString::fromLatin1(answer.headers));
                const qsizetype bodyBytes = match.hasMatch() ? match.captured(1).toLongLong() : 0;
                if (m_buffer.size() >= end + 4 + bodyBytes) {
                    answer.status = m_buffer.mid(9, 3).toInt();
                    answer.body = m_buffer.mid(end + 4, bodyBytes);
                    m_buffer.remove(0, end + 4 + bodyBytes);
                    if (answer.headers.contains("Connection: close"))
                        close();
                    return answer;
                }
            }
            const qint64 left = timeoutMs - timer.elapsed();
            pollfd poller{m_fd, POLLIN, 0};
            if (left <= 0 || ::poll(&poller, 1, static_cast<int>(left)) <= 0) {
                close();
                return {};
            }
            char bytes[65536];
            const ssize_t n = ::recv(m_fd, bytes, sizeof bytes, 0);
            if (n <= 0) {
                close();
                return {};
            }
            m_buffer.append(bytes, n);
        }
    }

private:
    bool open() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(m_port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            return true;
        close();
        return false;
    }
    void close() {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        m_buffer.clear();
    }

    quint16 m_port;
    int m_fd = -1;
    QByteArray m_buffer;
};

// Swaps two names in one step, whatever each is (file, folder, link, FIFO, device).
bool exchange(const QByteArray& a, const QByteArray& b) {
    return ::syscall(SYS_renameat2, AT_FDCWD, a.constData(), AT_FDCWD, b.constData(),
                     RENAME_EXCHANGE) == 0;
}

// What a race swaps while a client fetches: a name between a regular file, a FIFO and (as root)
// a /dev/zero node, or a folder with a link to a folder outside the root.
struct RaceCase {
    const char* name;
    bool folder;
};

class WebRootRace : public testing::TestWithParam<RaceCase> {};

// Regression: a name swapped back and forth between a regular file, a FIFO and a /dev/zero
// node while a client fetched it blocked the whole server until the FIFO was opened for
// writing; and a folder swapped with a link to a folder outside the root sent the outside
// file in 83-164 of 20 000 answers: the path was checked, then opened again by name. Here the
// names are swapped as fast as they can be while one client asks 20 000 times: every answer
// is the file inside or a 404, and another connection is always answered.
TEST_P(WebRootRace, NamesSwappedWhileServedNeverBlockNorLeadOutside) {
    constexpr int kFetches = 20000;
    constexpr int kProbeEvery = 500;
    const RaceCase& c = GetParam();
    const QTemporaryDir top;
    const QString root = top.path() + QStringLiteral("/root");
    const QByteArray inside = "the file inside the root";
    writeFile(root + QStringLiteral("/flip"), inside);
    writeFile(root + QStringLiteral("/dir/page.html"), inside);
    writeFile(top.path() + QStringLiteral("/outside/page.html"), "SECRET outside the root");
    link(top.path() + QStringLiteral("/outside"), root + QStringLiteral("/swap"));
    const QByteArray flip = QFile::encodeName(root + QStringLiteral("/flip"));
    const QByteArray fifo = flip + ".fifo";
    const QByteArray zero = flip + ".zero";
    const QByteArray dir = QFile::encodeName(root + QStringLiteral("/dir"));
    const QByteArray swap = QFile::encodeName(root + QStringLiteral("/swap"));
    ASSERT_EQ(::mkfifo(fifo.constData(), 0644), 0);
    // A node like /dev/zero (an endless read) needs root; without it the FIFO races alone.
    const bool withZero = !c.folder && ::geteuid() == 0 &&
                          ::mknod(zero.constData(), S_IFCHR | 0644, makedev(1, 5)) == 0;
    if (!c.folder && !withZero)
        std::printf("not root: no device node in the race\n");
    ASSERT_TRUE(exchange(dir, swap) && exchange(dir, swap)) << std::strerror(errno);

    TestArea area(uniqueAreaName(), kOpenFalconSize);
    WebServerProcess server(kServer, area.name(),
                            {QStringLiteral("--web"), QStringLiteral("127.0.0.1:0"),
                             QStringLiteral("--web-root"), root});
    const quint16 port = server.waitForWebPort();
    ASSERT_NE(port, 0) << server.errors().toStdString();

    std::atomic<bool> stop{false};
    std::thread racer([&] {
        while (!stop.load()) {
            if (c.folder) {
                exchange(dir, swap);
                exchange(dir, swap);
                continue;
            }
            exchange(flip, fifo);
            exchange(flip, fifo);
            if (withZero) {
                exchange(flip, zero);
                exchange(flip, zero);
            }
        }
    });
    KeepAliveClient client(port);
    int answered = 0;
    int found = 0;
    int outside = 0;
    int wrong = 0;
    int probes = 0;
    int probesAnswered = 0;
    for (int i = 0; i < kFetches; ++i) {
        const HttpAnswer answer = client.get(c.folder ? "/dir/page.html" : "/flip", kPatienceMs);
        if (answer.status == 0)
            break; // the server no longer answers: the rest would wait as long again
        ++answered;
        outside += answer.body.contains("SECRET") ? 1 : 0;
        found += answer.status == 200 ? 1 : 0;
        wrong +=
            answer.status == 200 ? (answer.body == inside ? 0 : 1) : (answer.status == 404 ? 0 : 1);
        if (i % kProbeEvery == 0) {
            ++probes;
            probesAnswered += httpGet(port, "/api/status").status == 200 ? 1 : 0;
        }
    }
    stop = true;
    racer.join();
    std::printf("%s: %d of %d answered, %d found, %d outside, %d probes of %d answered\n", c.name,
                answered, kFetches, found, outside, probesAnswered, probes);
    EXPECT_EQ(answered, kFetches);
    EXPECT_EQ(probesAnswered, probes);
    EXPECT_EQ(outside, 0);
    EXPECT_EQ(wrong, 0);
}

INSTANTIATE_TEST_SUITE_P(Swaps, WebRootRace,
                         testing::Values(RaceCase{"FileFifoAndDevice", false},
                                         RaceCase{"FolderAndLinkOut", true}),
                         [](const testing::TestParamInfo<RaceCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
