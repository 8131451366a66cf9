/* A library that crashes at start: what a broken self-update looks like to the launcher. */
#include <signal.h>
#include <stdio.h>

__attribute__((visibility("default"))) void call_iotmain(const char* path) {
  printf("crash: %s starts and crashes\n", path);
  fflush(stdout);
  raise(SIGSEGV);
}
