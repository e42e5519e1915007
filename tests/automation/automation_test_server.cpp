// A stand-in for the server process in tests: offers clsFlightData on the session bus (the
// address in the environment, as the bus passes it when it starts us) and ends when the bus
// goes away.
//   --hold-first-fill-report   the first FillFlightData fails and its report is never answered,
//                              like a message box nobody closes
#include "automation/automationhost.h"
#include "hostloop.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QEventLoop>
#include <QTimer>

#include <cstdio>

namespace {

class StderrReporter final : public zavrix::ErrorReporter {
public:
    explicit StderrReporter(bool hold)
        : m_hold(hold) {}
    void present(const zavrix::ErrorReport& report) override {
        std::fprintf(stderr, "report shown: %s\n", qPrintable(report.title));
        std::fflush(stderr);
        if (m_hold) {
            QEventLoop unanswered;
            unanswered.exec();
        }
    }

private:
    bool m_hold;
};

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const bool hold = app.arguments().contains(QStringLiteral("--hold-first-fill-report"));
    zavrix::FlightDataState state;
    StderrReporter reporter(hold);
    QDBusConnection bus = QDBusConnection::sessionBus();
    zavrix::AutomationHost host(state, reporter, bus);
    if (hold) {
        QObject::connect(&host, &zavrix::AutomationHost::objectCountChanged, &host, [&host] {
            if (auto first = host.objectAt(QStringLiteral("/Zavrix/clsFlightData/1")))
                first->failNextFillForTest(zavrix::Failure{
                    QStringLiteral("Out of memory"), 7, QStringLiteral("Zavrix"), {}, 0});
        });
    }
    return zavrix::test::serveUntilBusCloses(app, host, bus, 100);
}
