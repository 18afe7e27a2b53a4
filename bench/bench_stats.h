// Min/median/max of repeated timings, for benchmarks that report ratios to a
// raw baseline measured in the same run.
#pragma once

#include <algorithm>
#include <vector>

namespace qrx::bench {

struct Stats {
  double min, median, max;
};

inline Stats Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

}  // namespace qrx::bench
