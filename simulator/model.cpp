/*
 * Holds the table of device models and the helpers they use for replies and paths. SIM_MODEL()
 * fills the table during static initialisation, before main(); that works because the globals here
 * need no constructor run of their own. set_world_root() must come before the first world_path().
 */
#include "simulator/model.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace sim {
namespace {
const Model* g_models[kMaxModels];
size_t g_count = 0;
char g_root[512];
}  // namespace

int model_reply(char* out, size_t cap, size_t* len, int rc, const char* fmt, ...) {
  *len = 0;
  if (cap == 0) return rc;
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(out, cap, fmt, ap);
  va_end(ap);
  // vsnprintf() returns the length it wanted, not what it wrote: with cap 8 and a 12-character
  // text, *len is 7.
  if (n > 0) *len = static_cast<size_t>(n) < cap ? static_cast<size_t>(n) : cap - 1;
  return rc;
}

int register_model(const Model* model) {
  if (model == nullptr || model->name == nullptr) return -1;
  if (g_count >= kMaxModels) {
    std::fprintf(stderr, "iot-sim: model table full, %s left out\n", model->name);
    return -1;
  }
  if (model_find(model->name) != nullptr) {
    std::fprintf(stderr, "iot-sim: two models named %s\n", model->name);
    return -1;
  }
  // Keeps the pointer, not a copy, so the model needs static storage.
  g_models[g_count++] = model;
  return 0;
}

size_t model_count() { return g_count; }
const Model* model_at(size_t i) { return i < g_count ? g_models[i] : nullptr; }

const Model* model_find(const char* name) {
  for (size_t i = 0; i < g_count; ++i) {
    if (std::strcmp(g_models[i]->name, name) == 0) return g_models[i];
  }
  return nullptr;
}

void set_world_root(const char* root) { std::snprintf(g_root, sizeof g_root, "%s", root); }

WorldPath world_path(const char* unit_path) {
  WorldPath p;
  int n = std::snprintf(p.buf, sizeof p.buf, "%s%s", g_root, unit_path);
  // An empty path instead of a cut one, which could name another file.
  if (n < 0 || static_cast<size_t>(n) >= sizeof p.buf) p.buf[0] = '\0';
  return p;
}

}  // namespace sim
