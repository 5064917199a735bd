/*
 * Saves network evaluations during sampling by rebuilding an output as the current input plus the
 * residual (output minus input) of an earlier evaluation. init_sample_cache_runtime() checks the
 * request against the model and sets up one mode; a dispatcher made for each step then works on
 * that runtime. before_condition() comes ahead of the network and returns true when it has filled
 * the output, and after_condition() stores what a real evaluation produced. The first condition
 * seen becomes the anchor: it alone decides whether a step is skipped, and the others follow with
 * their own residuals. The Spectrum mode is only configured and summarised here.
 */
#include "runtime/sample_cache.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/base/log.h"

// Fills in defaults with caching switched off, so a caller has to choose a mode. p must not be
// null.
void init_cache_params(sd_cache_params_t* p) {
    *p = sd_cache_params_t{};
    p->mode = SD_CACHE_DISABLED;
    // Infinity means "not chosen": EasyCache then takes 0.2 and UCache 1.0.
    p->threshold = INFINITY;
    p->start = 0.15f;
    p->end = 0.95f;
    p->decay = 1.0f;
    p->relative = true;
    p->reset = true;
    p->front_blocks = 8;
    p->back_blocks = 0;
    p->dit_threshold = 0.08f;
    p->warmup = 8;
    p->dit_limit_a = -1;
    p->dit_limit_b = -1;
    p->taylor_order = 1;
    p->taylor_option = 1;
    p->dit_step_list = nullptr;
    p->dit_flag = true;
    p->spectrum_w = 0.4f;
    p->spectrum_m = 3;
    p->spectrum_lam = 1.0f;
    p->spectrum_window = 2;
    p->spectrum_flex = 0.5f;
    p->spectrum_warmup = 4;
    p->spectrum_stop = 0.9f;
}

namespace sd_sample {

namespace {

// Maps progress through sampling to a noise level, where a larger fraction means less noise. The
// ends become the largest float and 0, so a window of 0 to 1 leaves out no positive level. In
// between, 0.15 asks the denoiser for t = 0.85 * 999 = 849.15.
float fraction_to_sigma(Denoiser* d, float f) {
    if (f <= 0.0f) return std::numeric_limits<float>::max();
    if (f >= 1.0f) return 0.0f;
    return d->t_to_sigma((1.0f - f) * 999.0f);
}

// Sigma of a schedule fraction: sigmas[trunc(f * T)], the index kept below T.
float schedule_sigma(const std::vector<float>& sigmas, float f) {
    // T is the step count, one less than the number of levels. With 21 levels a fraction of 0.15
    // picks index 3, and 1.0 is held at index 19 so the final level is not chosen. The list must
    // not be empty.
    const int32_t T = static_cast<int32_t>(sigmas.size()) - 1;
    int32_t idx = static_cast<int32_t>(f * static_cast<float>(T));
    if (idx >= T) idx = T - 1;
    if (idx < 0) idx = 0;
    return sigmas[static_cast<size_t>(idx)];
}

// An empty vector gives 0, which the callers treat as "no valid magnitude".
float mean_abs(const std::vector<float>& v) {
    if (v.empty()) return 0.0f;
    float s = 0.0f;
    for (float x : v) s += std::fabs(x);
    return s / static_cast<float>(v.size());
}

float mean_abs_diff(const float* a, const float* b, size_t n) {
    if (n == 0) return 0.0f;
    float s = 0.0f;
    for (size_t i = 0; i < n; ++i) s += std::fabs(a[i] - b[i]);
    return s / static_cast<float>(n);
}

// Stores output minus input for one condition. When the sizes differ or are zero the entry stays
// but is emptied, so an older residual cannot be served in its place; readers must therefore test
// for empty as well as for absent.
void record_residual(ResidualStore& store, CondKey c, const sd::Tensor<float>& input, const sd::Tensor<float>& output) {
    auto& r = store[c];
    if (input.numel() != output.numel() || input.numel() == 0) {
        r.clear();
        return;
    }
    r.resize(static_cast<size_t>(input.numel()));
    for (size_t i = 0; i < r.size(); ++i) r[i] = output[i] - input[i];
}

bool has_residual(const std::vector<float>* r) { return r != nullptr && !r->empty(); }

// The pointer leads into the store and must not be kept past an erase of that condition.
const std::vector<float>* find_residual(const ResidualStore& store, CondKey c) {
    auto it = store.find(c);
    return it == store.end() ? nullptr : &it->second;
}

// output = input + residual; false (nothing written) when the sizes disagree.
bool serve(const sd::Tensor<float>& input, const std::vector<float>& residual, sd::Tensor<float>* output) {
    if (residual.empty() || static_cast<size_t>(input.numel()) != residual.size()) return false;
    *output = input;
    for (size_t i = 0; i < residual.size(); ++i) (*output)[i] += residual[i];
    return true;
}

// Every comparison is false for NaN, so a NaN bound is rejected as well.
bool valid_percent_range(float start, float end) { return start >= 0.0f && start < 1.0f && start < end && end > 0.0f && end <= 1.0f; }

// Shared start-up of EasyCache and UCache. The enabled flag and both fractions must be set before
// the call, because the initialised flag and the sigma window are computed from them. A null
// denoiser leaves the state uninitialised. Step -1 differs from every real step index, so the
// first real step triggers a transition.
template <typename State>
void reset_reuse_state(State& s, Denoiser* denoiser) {
    s.denoiser = denoiser;
    s.initialized = s.enabled && denoiser != nullptr;
    s.anchor_pending = true;
    s.step_skipped = false;
    s.step_active = false;
    s.anchor = nullptr;
    s.residuals.clear();
    s.prev_input.clear();
    s.prev_output.clear();
    s.current_step = -1;
    if (s.initialized) {
        s.start_sigma = fraction_to_sigma(denoiser, s.start_fraction);
        s.end_sigma = fraction_to_sigma(denoiser, s.end_fraction);
    }
}

// Parses a comma-separated list of integers, so "1,0,1" gives {1, 0, 1}. One bad piece rejects the
// whole list: the result is empty and ok turns false. An empty text or an empty piece in the
// middle, as in "1,,0", counts as bad.
std::vector<int> parse_step_mask(const char* text, bool* ok) {
    std::vector<int> out;
    *ok = true;
    std::string s(text);
    size_t pos = 0;
    while (pos <= s.size()) {
        size_t comma = s.find(',', pos);
        std::string piece = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        const bool last = comma == std::string::npos;
        // A trailing comma is allowed once something has been read: "1,0," gives {1, 0}.
        if (!(last && piece.empty() && !out.empty())) {
            // strtol sets errno on overflow but does not clear it, so an old ERANGE would reject a
            // good number.
            errno = 0;
            char* end = nullptr;
            long v = std::strtol(piece.c_str(), &end, 10);
            if (end == piece.c_str() || errno == ERANGE || v < INT_MIN || v > INT_MAX) {
                *ok = false;
                return {};
            }
            out.push_back(static_cast<int>(v));
        }
        if (last) break;
        pos = comma + 1;
    }
    return out;
}

constexpr int32_t kMaxSpectrumDegree = 32;

// Truncation toward zero, saturated to the int32 range; NaN gives 0.
int32_t saturating_int(float v) {
    // Converting NaN or an out-of-range float to an integer is undefined, so those cases are
    // settled before the cast. As a float, 2147483647 rounds up to 2^31, hence the >= test.
    if (!(v == v)) return 0;
    if (v >= 2147483647.0f) return INT32_MAX;
    if (v <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Meant for modes 3 to 5; any other value would get the combined name.
const char* cachedit_mode_name(int mode) {
    return mode == 3 ? "DBCache" : mode == 4 ? "TaylorSeer" : "DBCache+TaylorSeer";
}

}  // namespace

// Builds the runtime for one sampling run. Each refusal logs a warning and returns before
// active_mode is assigned, so sampling goes on without a cache instead of failing. A null params
// pointer or mode 0 returns quietly.
SampleCacheRuntime init_sample_cache_runtime(const SamplingModel& model, const sd_cache_params_t* params,
                                             Denoiser* denoiser, const std::vector<float>& sigmas) {
    SampleCacheRuntime rt;
    if (params == nullptr) return rt;
    // Read as a plain int: a caller of the C interface may store any value in the field.
    int mode = 0;
    static_assert(sizeof(params->mode) == sizeof(int), "cache mode is stored as an int");
    std::memcpy(&mode, &params->mode, sizeof(mode));
    if (mode == 0) return rt;
    // Only EasyCache and UCache read the start and end fractions, so a bad range does not block
    // the other modes.
    if ((mode == 1 || mode == 2) && !valid_percent_range(params->start, params->end)) {
        LOG_WARN("Cache disabled due to invalid percent range (start=%.3f, end=%.3f)", params->start, params->end);
        return rt;
    }
    if (mode == 1) {
        if (!model.dit) {
            LOG_WARN("EasyCache requested but not supported for this model type");
            return rt;
        }
        auto& e = rt.easycache;
        e.enabled = true;
        e.threshold = std::isinf(params->threshold) && params->threshold > 0 ? 0.2f : params->threshold;
        // fmax drops a NaN operand, so negative and NaN thresholds both become 0, and with 0 no
        // step is skipped.
        e.threshold = std::fmax(e.threshold, 0.0f);
        e.start_fraction = params->start;
        e.end_fraction = params->end;
        // Has to come after the fractions and the enabled flag, which it reads.
        reset_reuse_state(e, denoiser);
        if (e.initialized) {
            rt.active_mode = 1;
            LOG_INFO("EasyCache enabled - threshold: %.3f, start: %.2f, end: %.2f", e.threshold, e.start_fraction,
                     e.end_fraction);
        } else {
            LOG_WARN("EasyCache requested but could not be initialized for this run");
        }
        return rt;
    }
    if (mode == 2) {
        if (!model.unet) {
            LOG_WARN("UCache requested but not supported for this model type (only UNET models)");
            return rt;
        }
        auto& u = rt.ucache;
        u.enabled = true;
        u.threshold = std::isinf(params->threshold) && params->threshold > 0 ? 1.0f : params->threshold;
        u.threshold = std::fmax(u.threshold, 0.0f);
        u.start_fraction = params->start;
        u.end_fraction = params->end;
        // A decay above 1 would make old error grow by itself; 0 counts just the current step.
        u.decay = std::clamp(params->decay, 0.0f, 1.0f);
        u.relative = params->relative;
        u.reset = params->reset;
        reset_reuse_state(u, denoiser);
        u.computed_steps = 0;
        u.total_steps = 0;
        u.consecutive_skips = 0;
        if (!u.initialized) {
            LOG_WARN("UCache requested but could not be initialized for this run");
            return rt;
        }
        // Replaces the denoiser-based window with levels from the actual schedule. With 20 steps
        // and fractions 0.15 and 0.95 the bounds are sigmas[3] and sigmas[19]. The swap keeps
        // start above end, which the window test in step_transition() relies on.
        if (sigmas.size() >= 2) {
            u.total_steps = static_cast<int32_t>(sigmas.size()) - 1;
            u.start_sigma = schedule_sigma(sigmas, u.start_fraction);
            u.end_sigma = schedule_sigma(sigmas, u.end_fraction);
            if (u.start_sigma < u.end_sigma) std::swap(u.start_sigma, u.end_sigma);
        }
        rt.active_mode = 2;
        LOG_INFO("UCache enabled - threshold: %.3f, start: %.2f, end: %.2f, decay: %.2f, relative: %s, reset: %s",
                 u.threshold, u.start_fraction, u.end_fraction, u.decay, u.relative ? "true" : "false",
                 u.reset ? "true" : "false");
        return rt;
    }
    if (mode >= 3 && mode <= 5) {
        if (!model.dit) {
            LOG_WARN("CacheDIT requested but not supported for this model type (only DiT models)");
            return rt;
        }
        auto& c = rt.cachedit;
        // Mode 5 switches on both parts, modes 3 and 4 one each.
        c.dbcache_enabled = mode == 3 || mode == 5;
        c.taylorseer_enabled = mode == 4 || mode == 5;
        c.fn = params->front_blocks;
        c.bn = params->back_blocks;
        c.threshold = params->dit_threshold;
        c.warmup = params->warmup;
        if (params->dit_step_list != nullptr && params->dit_step_list[0] != '\0') {
            bool ok = true;
            // A failed parse leaves an empty mask, and the mode itself stays enabled.
            c.step_mask = parse_step_mask(params->dit_step_list, &ok);
            if (!ok) LOG_WARN("ignoring invalid CacheDIT step mask '%s'", params->dit_step_list);
        }
        c.initialized = c.dbcache_enabled || c.taylorseer_enabled;
        if (sigmas.size() >= 2) {
            // The window is fixed at 15% to 95% of the schedule here; the start and end parameters
            // are not consulted.
            c.start_sigma = schedule_sigma(sigmas, 0.15f);
            c.end_sigma = schedule_sigma(sigmas, 0.95f);
            if (c.start_sigma < c.end_sigma) std::swap(c.start_sigma, c.end_sigma);
        }
        // Modes 3, 4 and 5 share this number, since the dispatcher has a single CacheDIT branch.
        rt.active_mode = 3;
        LOG_INFO("CacheDIT enabled - mode: %s, Fn: %d, Bn: %d, threshold: %.3f, warmup: %d", cachedit_mode_name(mode),
                 c.fn, c.bn, c.threshold, c.warmup);
        return rt;
    }
    if (mode == 6) {
        if (!model.unet && !model.dit) {
            LOG_WARN("Spectrum requested but not supported for this model type (only UNET and DiT models)");
            return rt;
        }
        // The fit solves an (m + 1) x (m + 1) system and keeps max(m, 5) + 1 latents: a forged
        // degree must not become a huge allocation.
        if (params->spectrum_m < 0 || params->spectrum_m > kMaxSpectrumDegree) {
            LOG_WARN("Spectrum disabled: degree m must be between 0 and %d (got %d)", kMaxSpectrumDegree,
                     params->spectrum_m);
            return rt;
        }
        // active_mode is left alone in this branch, so the dispatcher's before and after calls do
        // nothing for Spectrum.
        auto& s = rt.spectrum;
        s.w = params->spectrum_w;
        s.m = params->spectrum_m;
        s.lam = params->spectrum_lam;
        s.window = params->spectrum_window;
        s.flex = params->spectrum_flex;
        s.warmup = params->spectrum_warmup;
        s.stop = params->spectrum_stop;
        s.calls = 0;
        s.forecasts_since_record = 0;
        s.current_window = static_cast<float>(s.window);
        // Degree 3 keeps 6 entries and degree 8 keeps 9.
        s.history_capacity = std::max(s.m, 5) + 1;
        // Turns the stop fraction into a call number: 21 levels with 0.9 give 18. Saturation
        // covers absurd or NaN fractions.
        s.stop_call = sigmas.empty() ? 0 : saturating_int(static_cast<float>(sigmas.size() - 1) * s.stop);
        s.forecast_count = 0;
        s.history.clear();
        s.positions.clear();
        s.enabled = true;
        LOG_INFO("Spectrum enabled - w: %.2f, m: %d, lam: %.2f, window: %d, flex: %.2f, warmup: %d, stop: %.0f%%", s.w,
                 s.m, s.lam, s.window, s.flex, s.warmup, s.stop * 100.0f);
    }
    return rt;
}

// Steps count from 1, so step 1 becomes index 0. Zero and negative steps become -1, which makes
// before_condition() and after_condition() return at once.
SampleStepCacheDispatcher::SampleStepCacheDispatcher(SampleCacheRuntime& runtime, int32_t step, float sigma)
    : rt_(runtime), index_(step > 0 ? step - 1 : -1), sigma_(sigma) {
    transition();
}

namespace {

// Opens a step: forgets the previous skip decision and tests whether the noise level lies in the
// caching window. The upper bound is included and the lower one is not, so with bounds sigmas[3]
// and sigmas[19] of a falling schedule, indices 3 to 18 are active.
template <typename State>
void step_transition(State& s, int32_t index, float sigma) {
    s.current_step = index;
    s.step_skipped = false;
    s.step_active = s.end_sigma < sigma && sigma <= s.start_sigma;
}

}  // namespace

// Can be called repeatedly within a step, because it acts only when the index has changed. Without
// that check the second condition of a step would wipe the skip decision made by the anchor.
void SampleStepCacheDispatcher::transition() {
    switch (rt_.active_mode) {
        case 1: {
            auto& e = rt_.easycache;
            if (e.initialized && e.enabled && e.current_step != index_) {
                step_transition(e, index_, sigma_);
                // A measurement left from an earlier step must not be paired with this step's
                // output change.
                e.input_change_measured = false;
            }
            break;
        }
        case 2: {
            auto& u = rt_.ucache;
            if (u.initialized && u.enabled && u.current_step != index_) {
                step_transition(u, index_, sigma_);
                u.input_change_measured = false;
            }
            break;
        }
        case 3: {
            auto& c = rt_.cachedit;
            if (c.initialized && c.current_step != index_) step_transition(c, index_, sigma_);
            break;
        }
        default: break;
    }
}

// Returns true when out holds a rebuilt output and the network call can be left out. False means
// the caller has to evaluate this condition, then report the result through after_condition(). On
// the anchor it also updates the error budget and makes the decision for the whole step.
bool SampleStepCacheDispatcher::before_condition(CondKey cond, const sd::Tensor<float>& x, sd::Tensor<float>* out) {
    if (cond == nullptr || out == nullptr || index_ == -1) return false;
    transition();
    if (rt_.active_mode == 1) {
        auto& e = rt_.easycache;
        if (!e.initialized || !e.enabled || !e.step_active) return false;
        // The first condition asked about in an active step becomes the anchor and keeps that role
        // for the run.
        if (e.anchor_pending) {
            e.anchor = cond;
            e.anchor_pending = false;
        }
        const std::vector<float>* r = find_residual(e.residuals, cond);
        // The decision has already been made for this step. A condition without a usable residual
        // still returns false and is evaluated.
        if (e.step_skipped) return has_residual(r) && serve(x, *r, out);
        if (cond == e.anchor && e.has_prev_input && e.has_prev_output && has_residual(r) &&
            static_cast<size_t>(x.numel()) == e.prev_input.size()) {
            // The comparison is with the input of the last recorded evaluation, so the change
            // includes drift over skipped steps.
            e.input_change = mean_abs_diff(x.data(), e.prev_input.data(), e.prev_input.size());
            e.input_change_measured = true;
            if (e.magnitude_valid && e.ratio_valid && e.input_change > 0.0f && e.output_magnitude > 0.0f) {
                // Input change times the output/input ratio predicts the output change, taken
                // relative to the output size. If each step adds 0.06 and the threshold is 0.2,
                // the sums 0.06, 0.12 and 0.18 are skipped and 0.24 forces an evaluation.
                e.accumulated_change += e.input_change * e.change_ratio / e.output_magnitude;
                if (e.accumulated_change < e.threshold) {
                    e.step_skipped = true;
                    e.skipped_steps += 1;
                    return serve(x, *r, out);
                }
                e.accumulated_change = 0.0f;
            }
        }
        return false;
    }
    if (rt_.active_mode == 2) {
        auto& u = rt_.ucache;
        if (!u.initialized || !u.enabled || !u.step_active) return false;
        if (u.anchor_pending) {
            u.anchor = cond;
            u.anchor_pending = false;
        }
        const std::vector<float>* r = find_residual(u.residuals, cond);
        if (u.step_skipped) return has_residual(r) && serve(x, *r, out);
        if (cond == u.anchor && u.has_prev_input && u.has_prev_output && has_residual(r) &&
            static_cast<size_t>(x.numel()) == u.prev_input.size()) {
            u.input_change = mean_abs_diff(x.data(), u.prev_input.data(), u.prev_input.size());
            u.input_change_measured = true;
            if (u.magnitude_valid && u.ratio_valid && u.input_change > 0.0f && u.output_magnitude > 0.0f) {
                // Predicted output change, from the ratio seen at the last measured evaluation.
                float e = u.input_change * u.change_ratio;
                if (u.relative) {
                    // Relative mode divides by the geometric mean of the output size and the usual
                    // output change: 0.02 with m = 1 and d = 0.04 becomes 0.02 / 0.2 = 0.1. Before
                    // any smoothed change exists d equals m, so this is plain division by the
                    // output size. The floors prevent division by zero.
                    const float m = std::fmax(u.output_magnitude, 1e-6f);
                    const float d = u.smoothed_valid
                                        ? std::fmax(u.smoothed_output_change * std::fmax(u.change_scale, 1.0f), 1e-6f)
                                        : m;
                    e = e / std::sqrt(m * d);
                }
                // Older error fades by the decay, while new error weighs half as much again for
                // each skip in a row: after two skips the factor is 2. Long runs of skips
                // therefore end sooner.
                u.accumulated_change =
                    u.accumulated_change * u.decay + e * (1.0f + 0.5f * static_cast<float>(u.consecutive_skips));
                float t = u.threshold;
                if (u.adaptive_threshold) {
                    // Progress counts evaluated steps, not elapsed ones. With 20 steps in total, 3
                    // evaluations give 0.15 and the early factor, while 17 give 0.85 and the late
                    // one. When the total is unknown, N is at least 20.
                    const int32_t N = u.total_steps > 0 ? u.total_steps : std::max(2 * u.computed_steps, 20);
                    const float p =
                        std::clamp(static_cast<float>(u.computed_steps) / static_cast<float>(N), 0.0f, 1.0f);
                    if (p < 0.2f) {
                        t *= u.early_factor;
                    } else if (p > 0.8f) {
                        t *= u.late_factor;
                    }
                }
                // Absolute mode left the error undivided, so the threshold is scaled by the output
                // size instead.
                if (!u.relative && u.output_magnitude > 0.0f) t *= u.output_magnitude;
                if (u.accumulated_change < t) {
                    u.step_skipped = true;
                    u.skipped_steps += 1;
                    u.consecutive_skips += 1;
                    return serve(x, *r, out);
                }
                // Without reset the sum carries on past the evaluation and shrinks only through
                // the decay.
                if (u.reset) u.accumulated_change = 0.0f;
            }
        }
        return false;
    }
    if (rt_.active_mode == 3) {
        auto& c = rt_.cachedit;
        if (!c.initialized || !c.step_active) return false;
        if (c.anchor_pending) {
            c.anchor = cond;
            c.anchor_pending = false;
        }
        auto it = c.entries.find(cond);
        if (c.step_skipped) return it != c.entries.end() && serve(x, it->second.residual, out);
        // Skipping needs a valid record of the anchor with the same number of elements; otherwise
        // the network runs.
        if (cond == c.anchor && it != c.entries.end() && it->second.valid &&
            static_cast<size_t>(x.numel()) == it->second.last_input.size()) {
            const auto& last = it->second.last_input;
            float diff = 0.0f, base = 0.0f;
            for (size_t i = 0; i < last.size(); ++i) {
                diff += std::fabs(last[i] - x[i]);
                base += std::fabs(last[i]);
            }
            // Change of the input relative to its own size; the small constant covers an all-zero
            // input. Nothing accumulates here, since each step is compared afresh with the last
            // recorded input.
            const float r = diff / (base + 1e-6f);
            float t = c.threshold;
            // More front blocks loosen the threshold and more back blocks tighten it. The front
            // factor is 1 at 8 blocks, 1.16 at 16 and 0.86 at 1; the back factor is 0.88 at 4
            // blocks and stops at 0.5. A count of zero leaves its factor out.
            if (c.fn >= 1) t = t * std::clamp(1.0f + 0.02f * static_cast<float>(c.fn - 8), 0.5f, 2.0f);
            if (c.bn >= 1) t = t * std::clamp(1.0f - 0.03f * static_cast<float>(c.bn), 0.5f, 1.0f);
            if (r < t) {
                c.step_skipped = true;
                c.skipped_steps += 1;
                return serve(x, it->second.residual, out);
            }
        }
        return false;
    }
    return false;
}

// Records a real evaluation; x must be the input that produced out. Every condition stores its
// residual, but in the EasyCache and UCache modes only the anchor updates the statistics behind
// the skip decision.
void SampleStepCacheDispatcher::after_condition(CondKey cond, const sd::Tensor<float>& x,
                                                const sd::Tensor<float>& out) {
    if (cond == nullptr || index_ == -1) return;
    if (rt_.active_mode == 1) {
        auto& e = rt_.easycache;
        if (!e.initialized || !e.enabled || !e.step_active) return;
        record_residual(e.residuals, cond, x, out);
        if (cond != e.anchor) return;
        e.prev_input = x.values();
        e.has_prev_input = true;
        float d_out = 0.0f;
        // Has to be measured before prev_output is overwritten below.
        if (e.has_prev_output && !e.prev_output.empty() && e.prev_output.size() == static_cast<size_t>(out.numel())) {
            d_out = mean_abs_diff(out.data(), e.prev_output.data(), e.prev_output.size());
        }
        e.prev_output = out.values();
        e.has_prev_output = true;
        e.output_magnitude = mean_abs(e.prev_output);
        e.magnitude_valid = e.output_magnitude > 0.0f;
        // An input change of 0.1 with an output change of 0.05 gives a ratio of 0.5. If either
        // change is zero or the quotient overflows, the earlier ratio stays in use.
        if (e.input_change_measured && e.input_change > 0.0f && d_out > 0.0f && std::isfinite(d_out / e.input_change)) {
            e.change_ratio = d_out / e.input_change;
            e.ratio_valid = true;
        }
        // A real evaluation clears the estimated error, so the budget starts again from zero.
        e.accumulated_change = 0.0f;
        e.input_change_measured = false;
        return;
    }
    if (rt_.active_mode == 2) {
        auto& u = rt_.ucache;
        if (!u.initialized || !u.enabled || !u.step_active) return;
        record_residual(u.residuals, cond, x, out);
        if (cond != u.anchor) return;
        u.computed_steps += 1;
        // An evaluated anchor ends the run of skips and with it the extra weight on new error.
        u.consecutive_skips = 0;
        u.prev_input = x.values();
        u.has_prev_input = true;
        float d_out = 0.0f;
        if (u.has_prev_output && !u.prev_output.empty() && u.prev_output.size() == static_cast<size_t>(out.numel())) {
            d_out = mean_abs_diff(out.data(), u.prev_output.data(), u.prev_output.size());
        }
        if (d_out > 0.0f && std::isfinite(d_out)) {
            // Running average that damps single jumps: 0.10 followed by a change of 0.20 gives
            // 0.08 + 0.04 = 0.12. The first value is taken as it is.
            u.smoothed_output_change = u.smoothed_valid ? 0.8f * u.smoothed_output_change + 0.2f * d_out : d_out;
            u.smoothed_valid = true;
        }
        u.prev_output = out.values();
        u.has_prev_output = true;
        u.output_magnitude = mean_abs(u.prev_output);
        u.magnitude_valid = u.output_magnitude > 0.0f;
        if (u.input_change_measured && d_out > 0.0f && u.input_change > 0.0f &&
            std::isfinite(d_out / u.input_change)) {
            u.change_ratio = d_out / u.input_change;
            u.ratio_valid = true;
        }
        // accumulated_change is left alone here, unlike in EasyCache; before_condition() clears it
        // when reset is set.
        u.input_change_measured = false;
        return;
    }
    if (rt_.active_mode == 3) {
        auto& c = rt_.cachedit;
        if (!c.initialized || !c.step_active) return;
        auto& entry = c.entries[cond];
        if (x.numel() == out.numel() && x.numel() > 0) {
            entry.residual.resize(static_cast<size_t>(x.numel()));
            for (size_t i = 0; i < entry.residual.size(); ++i) entry.residual[i] = out[i] - x[i];
            entry.last_input = x.values();
            entry.valid = true;
        } else {
            // Mismatched or empty tensors invalidate the record, so no later step is skipped on
            // its strength.
            entry.residual.clear();
            entry.last_input.clear();
            entry.valid = false;
        }
    }
}

// Drops what was stored for one condition, which has to be evaluated again before it can be
// served. The anchor choice and the previous input and output are kept; if the condition is the
// anchor, no new skip is decided until its residual is back.
void SampleStepCacheDispatcher::invalidate_condition(CondKey cond) {
    if (cond == nullptr) return;
    switch (rt_.active_mode) {
        case 1: rt_.easycache.residuals.erase(cond); break;
        case 2: rt_.ucache.residuals.erase(cond); break;
        case 3: rt_.cachedit.entries.erase(cond); break;
        default: break;
    }
}

// True once the anchor's before_condition() has chosen to skip the current step, and false before
// that or outside the window.
bool SampleStepCacheDispatcher::is_step_skipped() const {
    if (index_ == -1) return false;
    switch (rt_.active_mode) {
        case 1: {
            const auto& e = rt_.easycache;
            return e.initialized && e.enabled && e.step_active && e.step_skipped;
        }
        case 2: {
            const auto& u = rt_.ucache;
            return u.initialized && u.enabled && u.step_active && u.step_skipped;
        }
        case 3: {
            const auto& c = rt_.cachedit;
            return c.initialized && c.step_active && c.step_skipped;
        }
        default: return false;
    }
}

// Logs the savings at the end of a run. Skipping 5 of 20 steps reports 20 / 15 = 1.33x; when the
// skips reach the step count the ratio is left out, as it would divide by zero or wrap around.
void log_sample_cache_summary(const SampleCacheRuntime& rt, size_t steps) {
    const char* name = nullptr;
    int32_t skipped = 0;
    switch (rt.active_mode) {
        case 1: name = "EasyCache", skipped = rt.easycache.skipped_steps; break;
        case 2: name = "UCache", skipped = rt.ucache.skipped_steps; break;
        case 3: name = "CacheDIT", skipped = rt.cachedit.skipped_steps; break;
        default: break;
    }
    if (name != nullptr && steps > 0) {
        const size_t s = static_cast<size_t>(std::max(skipped, 0));
        if (s > 0 && s < steps) {
            LOG_INFO("%s skipped %d/%zu steps (%.2fx estimated speedup)", name, skipped, steps,
                     static_cast<double>(steps) / static_cast<double>(steps - s));
        } else if (s > 0) {
            LOG_INFO("%s skipped %d/%zu steps", name, skipped, steps);
        } else {
            LOG_INFO("%s completed without skipping steps", name);
        }
    }
    // Reported separately because Spectrum has its own enabled flag and forecast counter instead
    // of an active mode.
    const int32_t f = rt.spectrum.forecast_count;
    if (rt.spectrum.enabled && steps > 0 && f > 0) {
        // Methods with two evaluations per step can forecast as many calls as there are steps.
        if (static_cast<size_t>(f) < steps) {
            LOG_INFO("Spectrum skipped %d/%zu steps (%.2fx estimated speedup)", f, steps,
                     static_cast<double>(steps) / static_cast<double>(steps - static_cast<size_t>(f)));
        } else {
            LOG_INFO("Spectrum skipped %d/%zu steps", f, steps);
        }
    }
}

}  // namespace sd_sample
