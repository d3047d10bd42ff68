// What every benchmark prints: the spread of a figure over its runs, and the last line with the
// per-pair ratio of ours to the reference (the two sides run in alternating pairs); and the memory
// figures the system keeps of a process.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace zelk::bench {

struct Spread {
    double min = 0, median = 0, max = 0;
};

inline Spread spread(std::vector<double> values) {
    if (values.empty()) return {};
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return {values.front(), median, values.back()};
}

inline std::string spread_text(const Spread& s, const char* unit) {
    char text[128];
    std::snprintf(text, sizeof text, "%.1f / %.1f / %.1f %s", s.min, s.median, s.max, unit);
    return text;
}

// "NAME: ours X UNIT, reference Y UNIT, ratio M (min A, max B, N pairs)": the medians of both
// sides, and the median, least and greatest of the per-pair ratios.
inline void print_last_line(const char* name, const std::vector<double>& ours, const std::vector<double>& reference,
                            const std::vector<double>& ratios, const char* unit, int digits = 1) {
    const Spread o = spread(ours), r = spread(reference), q = spread(ratios);
    std::printf("%s: ours %.*f %s, reference %.*f %s, ratio %.3f (min %.3f, max %.3f, %zu pairs)\n", name, digits,
                o.median, unit, digits, r.median, unit, q.median, q.min, q.max, ratios.size());
}

// A "<name>:   <n> kB" line of /proc/<process>/status ("VmRSS", "VmHWM", "RssAnon") in KiB, for a
// pid or "self"; -1 when it cannot be read.
inline long status_kib(const std::string& process, const std::string& name) {
    std::ifstream status("/proc/" + process + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(name + ":", 0) == 0) return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    }
    return -1;
}

}  // namespace zelk::bench
