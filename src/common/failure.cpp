/*
 * Turns whatever was thrown into a Failure: a FailureError hands over the record it carries, other
 * exceptions get a new one.
 */
#include "common/failure.h"

#include <new>

namespace zavrix {

FailureError::FailureError(Failure failure)
    : m_failure(std::move(failure))
    , m_what(m_failure.description.toUtf8()) {}

Failure failureFromCurrentException(const QString& defaultSource) {
    try {
        // Rethrown so that the handlers can sort it by type; std::exception comes after the two
        // classes derived from it, or it would catch them first.
        throw;
    } catch (const FailureError& error) {
        return error.failure();
    } catch (const std::bad_alloc&) {
        return Failure{QStringLiteral("Out of memory"), errnum::OutOfMemory, defaultSource, {}, 0};
    } catch (const std::exception& error) {
        return Failure{
            QString::fromLocal8Bit(error.what()), errnum::InternalError, defaultSource, {}, 0};
    } catch (...) {
        return Failure{
            QStringLiteral("Unknown failure"), errnum::InternalError, defaultSource, {}, 0};
    }
}

} // namespace zavrix
