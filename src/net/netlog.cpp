#include "netlog.h"

namespace zavrix {
Q_LOGGING_CATEGORY(lcNet, "zavrix.net")
}
