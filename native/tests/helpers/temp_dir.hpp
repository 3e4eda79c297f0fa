#pragma once
// A fresh folder under the system's temporary folder, removed with everything in it when
// the object goes away.
#include "helpers/scratch.hpp"

namespace test_helpers {

using TempDir = ScratchDir;

}  // namespace test_helpers
