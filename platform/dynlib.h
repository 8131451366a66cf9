// Libraries the service loads only when a feature needs them (the MQTT library's TLS variant
// only with TLS on, the ZIP reader only for a BLE package): each pulls in OpenSSL's libcrypto,
// whose relocations alone cost a unit about 400 kB of private memory.
#pragma once

#include <dlfcn.h>

namespace platform {

// The library of that soname, loaded once with its own symbol scope (RTLD_LOCAL: its symbols
// bind to itself even where another library of the process exports the same names); null when
// it cannot be loaded (logged once per call site by the caller). Never unloaded.
void* load_library(const char* soname);
// Text of the last failure of load_library or find_symbol on this thread.
const char* library_error();

// Address of name in the library (a handle from load_library, or RTLD_DEFAULT for what the
// process has already loaded in its global scope), as the function type F; false when absent.
template <typename F>
bool find_symbol(void* library, const char* name, F* out) {
  void* sym = ::dlsym(library, name);
  *out = reinterpret_cast<F>(sym);
  return sym != nullptr;
}

}  // namespace platform
