// The figures the benches print: a percentile of their samples.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace iotbench {

// The p-quantile (0..1) of the samples, the nearest rank; 0 without samples.
inline double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace iotbench
