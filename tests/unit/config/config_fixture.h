// A temp unit root with an optional configuration file, and a fresh store for each test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "config/config.h"
#include "support/temp_root.h"

namespace iottest {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_reset_for_test();
    root_ = std::make_unique<TempRoot>();
  }
  void TearDown() override {
    config_reset_for_test();
    root_.reset();
  }

  // Writes the configuration file and loads it into the store.
  void load(const std::string& content, unsigned mode = 0644) {
    root_->write(kIniPath, content, mode);
    ASSERT_EQ(iniFileLoad(kIniPath), 1);
  }
  std::string ini() const { return root_->read(kIniPath); }
  unsigned mode_of(const std::string& unit_path) const {
    struct stat st {};
    if (::stat(root_->path(unit_path).c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
  }
  // Value of a key, or "<absent>" (with the default copied out).
  static std::string get(const char* key, const char* section = kIniSection) {
    char out[128];
    if (iniGetString(section, key, out, sizeof out, "<default>") == 0) {
      return std::string(out) == "<default>" ? "<absent>" : "<default not copied>";
    }
    return out;
  }

  std::unique_ptr<TempRoot> root_;
};

}  // namespace iottest
