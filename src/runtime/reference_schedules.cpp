/*
 * Builds noise-level schedules from fixed tables. A request for n steps yields n + 1 descending
 * levels whose last one is replaced by 0. When a table row has the right length it is copied;
 * otherwise log_linear_interpolation() resamples a row evenly in the logarithm of the level. That
 * resampling walks ascending positions, so the levels are reversed on the way in and back again on
 * the way out.
 */
#include <cmath>

#include "core/base/log.h"
#include "runtime/sigma_schedulers.h"

namespace {

// Rows are picked by fixed index in AYSScheduler::generate(), so their order matters. Each has 11
// levels, enough for 10 steps without resampling.
const std::vector<std::vector<float>> ays_noise_levels = {
    // SD 1.x
    {14.614641f, 6.474576f, 3.8636746f, 2.6946151f, 1.8841921f, 1.3943805f, 0.9642584f, 0.6523686f, 0.39774564f,
     0.15152326f, 0.029167159f},
    // SDXL
    {14.614641f, 6.3184485f, 3.768179f, 2.181148f, 1.3405244f, 0.8620721f, 0.5550693f, 0.37985408f, 0.23323642f,
     0.11141882f, 0.029167159f},
    // SVD
    {700.0f, 54.5f, 15.886f, 7.977f, 4.248f, 1.789f, 0.981f, 0.403f, 0.173f, 0.034f, 0.002f},
};

// The coefficient-1.20 group: one row per step count 2..20.
const std::vector<std::vector<float>> gits_levels_1_20 = {
    {14.614641f, 0.803307f, 0.02916753f},
    {14.614641f, 1.5627164f, 0.52423614f, 0.02916753f},
    {14.614641f, 2.3632607f, 0.9219232f, 0.36617002f, 0.02916753f},
    {14.614641f, 2.8448498f, 1.2415324f, 0.5951632f, 0.25053367f, 0.02916753f},
    {14.614641f, 5.855201f, 2.050391f, 0.9535092f, 0.4557369f, 0.17026083f, 0.02916753f},
    {14.614641f, 5.855201f, 2.4507027f, 1.2415324f, 0.64427125f, 0.29807833f, 0.09824532f, 0.02916753f},
    {14.614641f, 5.855201f, 2.4507027f, 1.3696446f, 0.803307f, 0.4557369f, 0.25053367f, 0.09824532f, 0.02916753f},
    {14.614641f, 5.855201f, 2.8448498f, 1.6155815f, 0.9535092f, 0.5951632f, 0.36617002f, 0.19894916f, 0.09824532f,
     0.02916753f},
    {14.614641f, 5.855201f, 2.8448498f, 1.6705002f, 1.0889534f, 0.7480705f, 0.5011838f, 0.32104823f, 0.19894916f,
     0.09824532f, 0.02916753f},
    {14.614641f, 5.855201f, 2.955964f, 1.8488066f, 1.2415324f, 0.83188516f, 0.5951632f, 0.41087446f, 0.27464288f,
     0.17026083f, 0.09824532f, 0.02916753f},
    {14.614641f, 5.855201f, 3.0727797f, 1.9803514f, 1.3696446f, 0.9535092f, 0.6951509f, 0.5011838f, 0.36617002f,
     0.25053367f, 0.17026083f, 0.09824532f, 0.02916753f},
    {14.614641f, 6.773091f, 3.4613945f, 2.3632607f, 1.5627164f, 1.0889534f, 0.803307f, 0.5951632f, 0.4557369f,
     0.34370604f, 0.25053367f, 0.17026083f, 0.09824532f, 0.02916753f},
    {14.614641f, 6.773091f, 3.4613945f, 2.4507027f, 1.6155815f, 1.162866f, 0.86115354f, 0.64427125f, 0.5011838f,
     0.38853383f, 0.29807833f, 0.22545385f, 0.17026083f, 0.09824532f, 0.02916753f},
    {14.614641f, 7.4900165f, 4.654728f, 3.0727797f, 2.123506f, 1.5117927f, 1.0889534f, 0.83188516f, 0.64427125f,
     0.5011838f, 0.38853383f, 0.29807833f, 0.22545385f, 0.17026083f, 0.09824532f, 0.02916753f},
    {14.614641f, 7.4900165f, 4.654728f, 3.0727797f, 2.123506f, 1.5117927f, 1.0889534f, 0.83188516f, 0.64427125f,
     0.5011838f, 0.41087446f, 0.32104823f, 0.25053367f, 0.19894916f, 0.13792117f, 0.09824532f, 0.02916753f},
    {14.614641f, 7.4900165f, 4.654728f, 3.0727797f, 2.123506f, 1.5117927f, 1.0889534f, 0.83188516f, 0.64427125f,
     0.5011838f, 0.41087446f, 0.34370604f, 0.27464288f, 0.22545385f, 0.17026083f, 0.13792117f, 0.09824532f,
     0.02916753f},
    {14.614641f, 7.4900165f, 4.654728f, 3.0727797f, 2.1998854f, 1.6155815f, 1.2015727f, 0.9219232f, 0.7213385f,
     0.5711902f, 0.4557369f, 0.36617002f, 0.29807833f, 0.25053367f, 0.19894916f, 0.17026083f, 0.13792117f,
     0.09824532f, 0.02916753f},
    {14.614641f, 7.4900165f, 4.654728f, 3.0727797f, 2.1998854f, 1.6155815f, 1.2415324f, 0.9535092f, 0.7480705f,
     0.5951632f, 0.4783645f, 0.38853383f, 0.32104823f, 0.27464288f, 0.22545385f, 0.19894916f, 0.17026083f,
     0.13792117f, 0.09824532f, 0.02916753f},
    {14.614641f, 7.4900165f, 4.654728f, 3.0727797f, 2.1998854f, 1.6155815f, 1.2415324f, 0.9535092f, 0.7480705f,
     0.5951632f, 0.5011838f, 0.41087446f, 0.34370604f, 0.29807833f, 0.25053367f, 0.22545385f, 0.19894916f,
     0.17026083f, 0.13792117f, 0.09824532f, 0.02916753f},
};

// Evenly spaced positions from 0 to about 1, built by repeated float addition. The rounding is
// kept on purpose of matching values: 11 positions end at 1.0000001 rather than 1. Counts 0 and 1
// return early, which avoids dividing by zero.
std::vector<float> accumulated_positions(size_t count) {
    std::vector<float> p(count, 0.0f);
    if (count < 2) return p;
    float step = 1.0f / static_cast<float>(count - 1);
    for (size_t k = 1; k < count; ++k) p[k] = p[k - 1] + step;
    return p;
}

// Evaluates the piecewise linear curve (p, values) at the points q. Both p and q must ascend,
// because the segment index j only moves forward. With p = {0, 0.5, 1} and q = 0.75, j is 1 and c
// is 0.5, giving the mean of values[1] and values[2]. A length mismatch or an empty p logs an
// error and returns zeros.
std::vector<double> linear_interpolation(std::vector<float> q, const std::vector<float>& p,
                                         const std::vector<float>& values) {
    std::vector<double> out(q.size(), 0.0);
    if (p.size() != values.size() || p.empty()) {
        LOG_ERROR("Linear Interpolation Failed: length mismatch");
        return out;
    }
    if (q.empty()) return out;
    // Accumulated rounding can put the ends of q just outside p; clamping them prevents
    // extrapolation. q is a by-value copy, so the caller's positions stay as they were.
    if (q.front() < p.front()) q.front() = p.front();
    if (q.back() > p.back()) q.back() = p.back();
    size_t j = 0;
    for (size_t i = 0; i < q.size(); ++i) {
        while (j + 2 < p.size() && q[i] > p[j + 1]) ++j;
        // A single point has no segment to divide by, so its value is used throughout.
        if (p.size() == 1) {
            out[i] = values[0];
            continue;
        }
        double c = static_cast<double>(q[i] - p[j]) / static_cast<double>(p[j + 1] - p[j]);
        out[i] = static_cast<double>(values[j]) * (1.0 - c) + c * static_cast<double>(values[j + 1]);
    }
    return out;
}

}  // namespace

// Resamples descending positive levels to n points, keeping both ends up to rounding. Levels {4,
// 1} with n = 3 become logarithms {0, 1.386}, interpolate to {0, 0.693, 1.386} and come back as
// {4, 2, 1}. A level of 0 has no finite logarithm, so callers set the final zero only afterwards.
std::vector<float> log_linear_interpolation(const std::vector<float>& levels, uint32_t n) {
    auto p = accumulated_positions(levels.size());
    std::vector<float> values;
    for (auto it = levels.rbegin(); it != levels.rend(); ++it) values.push_back(std::log(*it));
    auto q = accumulated_positions(n);
    auto interp = linear_interpolation(q, p, values);
    std::vector<float> result(n);
    for (uint32_t i = 0; i < n; ++i) result[i] = static_cast<float>(std::exp(interp[n - 1 - i]));
    return result;
}

// The sigma range and the conversion function are ignored; only the step count and the chosen
// table count. An unsupported level set logs an error and returns n + 1 zeros.
std::vector<float> AYSScheduler::generate(uint32_t n, float, float, TToSigmaFn) {
    std::vector<float> result(n + 1, 0.0f);
    const std::vector<float>* list = nullptr;
    switch (levels) {
        case ReferenceLevels::sd1:
            LOG_INFO("AYS_SCHEDULER using SD1.5 noise levels");
            list = &ays_noise_levels[0];
            break;
        case ReferenceLevels::sdxl:
            LOG_INFO("AYS_SCHEDULER using SDXL noise levels");
            list = &ays_noise_levels[1];
            break;
        case ReferenceLevels::svd:
            LOG_INFO("AYS_SCHEDULER using SVD noise levels");
            list = &ays_noise_levels[2];
            break;
        case ReferenceLevels::sd2:
            // No reference levels of their own: the SD 1.x levels share their noise table.
            LOG_WARN("AYS_SCHEDULER not designed for SD2.X models");
            list = &ays_noise_levels[0];
            break;
        default:
            LOG_ERROR("Version not compatible with AYS_SCHEDULER scheduler");
            return result;
    }
    // Ten steps match the 11 stored levels and are copied exactly, without the rounding of a trip
    // through log and exp.
    if (n + 1 == list->size()) {
        result = *list;
    } else {
        result = log_linear_interpolation(*list, n + 1);
    }
    // Sampling has to end at zero noise, so the smallest table level is overwritten. For n = 0
    // this leaves just {0}.
    result[n] = 0.0f;
    return result;
}

// sigma_max serves only as a check: zero or less returns an empty schedule, while any other value
// leaves the table levels unscaled.
std::vector<float> GITSScheduler::generate(uint32_t n, float, float sigma_max, TToSigmaFn) {
    if (sigma_max <= 0.0f) return {};
    // Below two steps there is no row: take the one-step end of the two-step row.
    if (n == 0) return {0.0f};
    if (n == 1) return {gits_levels_1_20[0].front(), 0.0f};
    std::vector<float> result;
    if (n <= 20) {
        // Rows start at two steps, so n = 3 takes index 1, whose four levels become 14.614641,
        // 1.5627164, 0.52423614 and 0.
        result = gits_levels_1_20[n - 2];
    } else {
        // Beyond 20 steps the longest row is stretched to n + 1 levels.
        result = log_linear_interpolation(gits_levels_1_20.back(), n + 1);
    }
    result[n] = 0.0f;
    return result;
}
