// The figures the benchmarks print over their rounds: percentiles of one
// round's timings, and min / median / max over the rounds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace bench {

// The value at fraction p (0 to 1) of the sorted values, the largest for p
// near 1; 0 when there are none.
inline double Percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    auto at = static_cast<std::size_t>(p * static_cast<double>(values.size()));
    return values[std::min(values.size() - 1, at)];
}

// The upper median for an even count, as every figure here has been printed.
inline double Median(std::vector<double> values) { return Percentile(std::move(values), 0.5); }

struct Spread {
    double min = 0;
    double median = 0;
    double max = 0;
};

inline Spread SpreadOf(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    return {values.front(), values[values.size() / 2], values.back()};
}

// "min / median / max", each with `digits` decimals in a field of `width`,
// then the unit after a space when there is one.
inline std::string FormatSpread(std::vector<double> values, int digits, std::string_view unit = {}, int width = 0) {
    Spread spread = SpreadOf(std::move(values));
    std::string text = fmt::format("{:{}.{}f} / {:{}.{}f} / {:{}.{}f}", spread.min, width, digits, spread.median, width,
                                   digits, spread.max, width, digits);
    if (!unit.empty()) text += fmt::format(" {}", unit);
    return text;
}

}  // namespace bench
