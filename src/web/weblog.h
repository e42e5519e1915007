/*
 * Declares the logging category that the web code writes to.
 */
#pragma once

#include <QLoggingCategory>

namespace zavrix {
Q_DECLARE_LOGGING_CATEGORY(lcWeb)
}
