#include "net/netlog.h"

namespace zavrix {
// Warnings by default; QT_LOGGING_RULES="zavrix.net.debug=true" shows every connection.
Q_LOGGING_CATEGORY(lcNet, "zavrix.net", QtWarningMsg)
} // namespace zavrix
