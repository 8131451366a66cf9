/* A stand-in service library for the update tests: exports call_iotmain, says where it was loaded
   from and returns (the launcher then ends with 0). */
#include <stdio.h>

__attribute__((visibility("default"))) void call_iotmain(const char* path) {
  printf("tiny: running %s\n", path);
  fflush(stdout);
}
