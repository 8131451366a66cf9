// Small text helpers the tests share: a whole file read at once, counting a text's occurrences.
#pragma once

#include <cstddef>
#include <string>

namespace iottest {

// The file's bytes as they are (binary); empty when it cannot be read.
std::string slurp(const std::string& path);
// How often `what` stands in `text` (overlapping occurrences counted).
size_t count_of(const std::string& text, const std::string& what);

}  // namespace iottest
