#pragma once
// Figures of interleaved rounds: ours and the floor are measured turn about
// in the same run, so a machine that others load slows both alike; each is
// printed as its median with the smallest and largest round beside it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

struct Samples {
    std::vector<double> values;

    void add(double v) { values.push_back(v); }
    double median() const {
        if (values.empty()) return 0;
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        const size_t n = v.size();
        return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
    double min() const { return values.empty() ? 0 : *std::min_element(values.begin(), values.end()); }
    double max() const { return values.empty() ? 0 : *std::max_element(values.begin(), values.end()); }
    // "median (min–max)" with the given printf format for each number.
    std::string text(const char* format = "%.3f") const {
        char a[64], b[64], c[64];
        std::snprintf(a, sizeof a, format, median());
        std::snprintf(b, sizeof b, format, min());
        std::snprintf(c, sizeof c, format, max());
        return std::string(a) + " (" + b + "\u2013" + c + ")";
    }
};

// The load average as /proc/loadavg gives it, printed beside the figures.
inline std::string load_average() {
    double a = 0, b = 0, c = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf %lf %lf", &a, &b, &c) != 3) a = b = c = 0;
        std::fclose(f);
    }
    char out[64];
    std::snprintf(out, sizeof out, "%.2f %.2f %.2f", a, b, c);
    return out;
}

// The rounds count from the environment (BENCH_ROUNDS), else `fallback`.
inline int rounds(int fallback) {
    const char* v = std::getenv("BENCH_ROUNDS");
    const int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : fallback;
}

}  // namespace bench
