// Frame rates and aspect ratios of sequence headers.
#include "frames/stream_facts.h"

#include <cmath>
#include <cstdlib>
#include <numeric>

namespace gopscan {

namespace {

rational reduced(int64_t num, int64_t den) {
    if (num <= 0 || den <= 0) return {0, 1};
    const int64_t divisor = std::gcd(num, den);
    num /= divisor;
    den /= divisor;
    // Keep within 32 bits by halving both; the sizes involved make this never happen in
    // practice.
    while (num > INT32_MAX || den > INT32_MAX) {
        num /= 2;
        den /= 2;
    }
    return {static_cast<int32_t>(num), static_cast<int32_t>(den ? den : 1)};
}

// The closest fraction with numerator and denominator up to `limit` (continued fractions).
rational nearest_fraction(double value, int64_t limit) {
    int64_t p0 = 0, q0 = 1, p1 = 1, q1 = 0;
    double x = value;
    for (int i = 0; i < 32; ++i) {
        const auto a = static_cast<int64_t>(std::floor(x));
        const int64_t p2 = a * p1 + p0;
        const int64_t q2 = a * q1 + q0;
        if (p2 > limit || q2 > limit) break;
        p0 = p1, q0 = q1, p1 = p2, q1 = q2;
        if (x - static_cast<double>(a) < 1e-9) break;
        x = 1.0 / (x - static_cast<double>(a));
    }
    return reduced(p1, q1);
}

}  // namespace

rational frame_rate_of(const sequence_header& h) {
    static constexpr int32_t rates[9][2] = {{0, 1},  {24000, 1001}, {24, 1},
                                            {25, 1}, {30000, 1001}, {30, 1},
                                            {50, 1}, {60000, 1001}, {60, 1}};
    if (h.frame_rate_code < 1 || h.frame_rate_code > 8) return {0, 1};
    int64_t num = rates[h.frame_rate_code][0];
    int64_t den = rates[h.frame_rate_code][1];
    if (h.has_sequence_extension) {
        num *= h.frame_rate_extension_n + 1;
        den *= h.frame_rate_extension_d + 1;
    }
    return reduced(num, den);
}

rational sample_aspect_of(const sequence_header& h) {
    const int64_t width = h.horizontal_size_value;
    const int64_t height = h.vertical_size_value;
    if (!h.has_sequence_extension) {
        // MPEG-1 codes the height of a sample over its width.
        static constexpr double heights[15] = {0,      1.0,    0.6735, 0.7031, 0.7615,
                                               0.8055, 0.8437, 0.8935, 0.9157, 0.9815,
                                               1.0255, 1.0695, 1.0950, 1.1575, 1.2015};
        const int32_t code = h.aspect_ratio_information;
        if (code < 1 || code > 14) return {0, 1};
        return nearest_fraction(1.0 / heights[code], 255);
    }
    // MPEG-2 codes the display aspect ratio of the picture (1: square samples).
    static constexpr int64_t display[5][2] = {{0, 1}, {1, 1}, {4, 3}, {16, 9}, {221, 100}};
    const int32_t code = h.aspect_ratio_information;
    if (code < 1 || code > 4 || width <= 0 || height <= 0) return {0, 1};
    if (code == 1) return {1, 1};
    return reduced(display[code][0] * height, display[code][1] * width);
}

rational display_aspect_of(const sequence_header& h) {
    const rational sample = sample_aspect_of(h);
    if (sample.num == 0) return {0, 1};
    return reduced(int64_t{sample.num} * h.horizontal_size_value,
                   int64_t{sample.den} * h.vertical_size_value);
}

}  // namespace gopscan
