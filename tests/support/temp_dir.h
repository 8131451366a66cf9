// Where the tests put temporary files: under $TMPDIR when it is set (ctest sets one per build,
// which must be empty once the tests have run), else under /tmp.
#pragma once

#include <string>

namespace iottest {

std::string temp_base();
// A new directory temp_base()/<prefix>.XXXXXX; empty when it could not be made.
std::string make_temp_dir(const char* prefix);

}  // namespace iottest
