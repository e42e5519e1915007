// The web service with --web-input and a recording handler in place of the router, for the
// touch page's browser test: prints "web: PORT", the pairing lines and one line per request
// the handler took ("input: SOURCE ACTION press|down|up"). The key file it stands for binds
// every default callback of icp.json but SimICPIFF. The DED shows a fixed text.

#include "flightdata/flightdatastate.h"
#include "web/webservice.h"

#include <QCoreApplication>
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
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DEVICES_FILE\n", argv[0]);
        return 2;
    }
    FlightDataState state;
    state.setSimActive(true);
    const char ded[] = "  UHF 242.00 STPT   8     ";
    std::memcpy(state.record(MemoryModel::OF).DEDLines.data(), ded, sizeof ded - 1);

    WebStatus status;
    status.live = [] { return LiveStatus{1, Freshness::Active, 0}; };
    WebService web(state, status);
    WebInput* input =
        web.enableInput(WebInputSettings{{}, QString::fromLocal8Bit(argv[1])}, &printLine);
    input->setHandlers(
        {[](const ActionRequest& request) {
             const char* kind = request.kind == ActionRequest::Kind::Press      ? "press"
                                : request.kind == ActionRequest::Kind::HoldDown ? "down"
                                                                                : "up";
             printLine(QStringLiteral("input: %1 %2 %3")
                           .arg(request.source, request.action, QLatin1String(kind)));
             return ActionAnswer{true, {}};
         },
         [](const QString& source) { printLine(QStringLiteral("released: ") + source); },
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
