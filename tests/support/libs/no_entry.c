/* A shared object without call_iotmain. */
__attribute__((visibility("default"))) int some_other_entry(int v) { return v + 1; }
