/*
 * Holds the one process-wide set of facility pointers that the accessors dereference.
 */
#include "platform/platform.h"

namespace platform {

namespace {
Platform installed;
}

void InstallPlatform(const Platform& facilities) { installed = facilities; }

const Platform& CurrentPlatform() { return installed; }

}  // namespace platform
