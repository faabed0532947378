#pragma once
// The median of a bench's samples, for the ratios the benches report.
#include <algorithm>
#include <vector>

namespace qv::bench {

inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace qv::bench
