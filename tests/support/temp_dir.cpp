#include "support/temp_dir.h"

#include <stdlib.h>

#include <cstdlib>

namespace iottest {

std::string temp_base() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && t[0] != '\0' ? std::string(t) : std::string("/tmp");
}

std::string make_temp_dir(const char* prefix) {
  std::string tmpl = temp_base() + "/" + prefix + ".XXXXXX";
  return ::mkdtemp(tmpl.data()) != nullptr ? tmpl : std::string();
}

}  // namespace iottest
