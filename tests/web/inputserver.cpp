// The web service with --web-input and a recording handler in place of the router, for the
// touch page's browser test: prints "web: PORT", the pairing lines, one line per request the
// handler took ("input: SOURCE ACTION press|down|up") and one per source let go ("released:
// SOURCE"). Like the router it keeps each hold for the source that took it: an up from another
// source is refused and printed as "input: SOURCE ACTION up refused: ACTION is not held". The
// key file it stands for binds every default callback of icp.json but SimICPIFF. The DED shows
// a fixed text. A WEB_ROOT, when given, is served as with --web-root (an icp.json of its own).

#include "flightdata/flightdatastate.h"
#include "web/webservice.h"

#include <QCoreApplication>
#include <QHash>
#include <QSet>
#include <QStringList>

#include <cstdio>
#include <cstring>

using namespace zavrix;

namespace {

void printLine(const QString& line) {
    std::printf("%s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    if (argc != 2 && argc != 3) {
        std::fprintf(stderr, "usage: %s DEVICES_FILE [WEB_ROOT]\n", argv[0]);
        return 2;
    }
    FlightDataState state;
    state.setSimActive(true);
    const char ded[] = "  UHF 242.00 STPT   8     ";
    std::memcpy(state.record(MemoryModel::OF).DEDLines.data(), ded, sizeof ded - 1);

    WebStatus status;
    status.live = [] { return LiveStatus{1, Freshness::Active, 0}; };
    WebService web(state, status);
    if (argc == 3)
        web.setWebRoot(QString::fromLocal8Bit(argv[2]));
    // source -> the actions it holds
    QHash<QString, QSet<QString>> holds;
    WebInput* input =
        web.enableInput(WebInputSettings{{}, QString::fromLocal8Bit(argv[1])}, &printLine);
    input->setHandlers(
        {[&holds](const ActionRequest& request) {
             const char* kind = request.kind == ActionRequest::Kind::Press      ? "press"
                                : request.kind == ActionRequest::Kind::HoldDown ? "down"
                                                                                : "up";
             const QString line = QStringLiteral("input: %1 %2 %3")
                                      .arg(request.source, request.action, QLatin1String(kind));
             if (request.kind == ActionRequest::Kind::HoldDown)
                 holds[request.source].insert(request.action);
             if (request.kind == ActionRequest::Kind::HoldUp &&
                 !holds[request.source].remove(request.action)) {
                 const QString reason = QStringLiteral("%1 is not held").arg(request.action);
                 printLine(line + QStringLiteral(" refused: ") + reason);
                 return ActionAnswer{false, reason};
             }
             printLine(line);
             return ActionAnswer{true, {}};
         },
         [&holds](const QString& source) {
             holds.remove(source);
             printLine(QStringLiteral("released: ") + source);
         },
         [] {
             QStringList bound;
             for (const char* name :
                  {"SimICPTILS",     "SimICPALOW",  "SimICPTHREE",   "SimICPStpt",
                   "SimICPCrus",     "SimICPSIX",   "SimICPMark",    "SimICPEIGHT",
                   "SimICPNINE",     "SimICPZERO",  "SimICPCLEAR",   "SimICPEnter",
                   "SimICPCom1",     "SimICPCom2",  "SimICPLIST",    "SimICPAA",
                   "SimICPAG",       "SimICPDEDUP", "SimICPDEDDOWN", "SimICPDEDSEQ",
                   "SimICPResetDED", "SimICPNext",  "SimICPPrevious"})
                 bound << QString::fromLatin1(name);
             return bound;
         }});
    if (!input->load() || !web.start(QHostAddress(QHostAddress::LocalHost), 0)) {
        std::fprintf(stderr, "cannot start: %s\n", qPrintable(web.errorString()));
        return 1;
    }
    printLine(QStringLiteral("web: %1").arg(web.port()));
    return application.exec();
}
