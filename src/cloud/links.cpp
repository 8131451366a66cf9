#include "cloud/links.h"

#include <atomic>

namespace {

// The table the wiring installed (empty before), and a test's.
CloudLinks g_installed{};
CloudLinks g_test;
std::atomic<const CloudLinks*> g_links{&g_installed};

}  // namespace

const CloudLinks& cloud_links() { return *g_links.load(std::memory_order_acquire); }

void cloud_links_set(const CloudLinks* links) {
  g_installed = links != nullptr ? *links : CloudLinks{};
  g_links.store(&g_installed, std::memory_order_release);
}

void cloud_links_set_for_test(const CloudLinks* links) {
  if (links == nullptr) {
    g_links.store(&g_installed, std::memory_order_release);
    return;
  }
  g_test = *links;
  g_links.store(&g_test, std::memory_order_release);
}
