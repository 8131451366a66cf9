#include "platform/dynlib.h"

namespace platform {

void* load_library(const char* soname) { return ::dlopen(soname, RTLD_NOW | RTLD_LOCAL); }

const char* library_error() {
  const char* e = ::dlerror();
  return e != nullptr ? e : "not found";
}

}  // namespace platform
