#include "web/weblog.h"

namespace zavrix {
// Warnings by default; QT_LOGGING_RULES="zavrix.web.debug=true" shows every stream client.
Q_LOGGING_CATEGORY(lcWeb, "zavrix.web", QtWarningMsg)
} // namespace zavrix
