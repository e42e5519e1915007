#pragma once

#include <QString>

#include <exception>

namespace zavrix {

// The details every error report is built from. Whatever layer fails fills them in.
struct Failure {
    QString description;
    qint32 number = 0;
    QString source;
    QString helpFile;
    qint32 helpContext = 0;
};

// Error numbers we raise ourselves; they follow the automation world's numbering so that
// clients who know it recognise them.
namespace errnum {
inline constexpr qint32 OutOfMemory = 7;
inline constexpr qint32 SubscriptOutOfRange = 9;
inline constexpr qint32 Overflow = 6;
inline constexpr qint32 InternalError = 51;
} // namespace errnum

// The exception our own code throws when a step fails; procedures with an error report catch it.
class FailureError : public std::exception {
public:
    explicit FailureError(Failure failure);
    const Failure& failure() const noexcept { return m_failure; }
    const char* what() const noexcept override { return m_what.constData(); }

private:
    Failure m_failure;
    QByteArray m_what;
};

// Turns the exception being handled into a failure record. Call only inside a catch block.
Failure failureFromCurrentException(const QString& defaultSource);

} // namespace zavrix
