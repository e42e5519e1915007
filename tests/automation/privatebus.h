#pragma once

#include <QString>

#include <gtest/gtest.h>

class QProcess;
class QTemporaryDir;

namespace zavrix::testing {

// A dbus-daemon of our own for the length of the test program: a session-type bus whose only
// activatable service is the one in serviceDirectory() (empty unless a test puts a file there).
class PrivateBus : public ::testing::Environment {
public:
    // serviceFile: a D-Bus .service file the bus may start on demand, or empty for none.
    explicit PrivateBus(QString serviceFile = {})
        : m_serviceFile(std::move(serviceFile)) {}
    void SetUp() override;
    void TearDown() override;

    static QString address();
    static QString serviceDirectory();

private:
    static PrivateBus* s_instance;
    QProcess* m_daemon = nullptr;
    QTemporaryDir* m_directory = nullptr;
    QString m_serviceFile;
    QString m_address;
};

} // namespace zavrix::testing
