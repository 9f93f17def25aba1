// The shared test files, under the names the board tests use.
#pragma once

#include "tests/support/test_files.h"

namespace sim_test {

using testsupport::TempFolder;

}  // namespace sim_test
