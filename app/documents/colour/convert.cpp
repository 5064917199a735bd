#include <lcms2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "documents/colour/colour.h"
#include "documents/colour/arguments.h"
#include "shell/base/base64.h"

namespace talvora::ColorX {

namespace {

constexpr size_t kPiece = 4096;        // pixels handed to LittleCMS at a time
constexpr float kLabMid = 128.0f / 255.0f;  // encoded zero of a* and b*

// How a profile's samples are held by LittleCMS's float formats, against the 0–1 samples here.
enum class Encoding { plain, ink, lab };

struct Side {
    cmsUInt32Number format = 0;
    size_t k = 0;
    Encoding enc = Encoding::plain;
};

std::optional<Side> sideOf(const Profile& p) {
    if (!p) return std::nullopt;
    const cmsColorSpaceSignature sig = cmsGetColorSpace(p.get());
    const int k = channels(p);
    if (cmsChannelsOf(sig) != cmsUInt32Number(k)) return std::nullopt;  // e.g. a six-ink profile
    Side s;
    s.format = cmsFormatterForColorspaceOfProfile(p.get(), 4, TRUE);
    if (s.format == 0) return std::nullopt;
    s.k = size_t(k);
    const int pt = int(T_COLORSPACE(s.format));
    if (pt == PT_Lab || pt == PT_LabV2) s.enc = Encoding::lab;
    else if (pt == PT_CMY || pt == PT_CMYK || (pt >= PT_MCH5 && pt <= PT_MCH15)) s.enc = Encoding::ink;
    return s;
}

using Transform = std::unique_ptr<void, void (*)(void*)>;

cmsUInt32Number lcmsIntent(Intent i) {
    switch (i) {
        case Intent::relative: return INTENT_RELATIVE_COLORIMETRIC;
        case Intent::saturation: return INTENT_SATURATION;
        case Intent::absolute: return INTENT_ABSOLUTE_COLORIMETRIC;
        case Intent::perceptual: break;
    }
    return INTENT_PERCEPTUAL;
}

void toLcms(const float* in, float* out, size_t samples, Encoding enc) {
    switch (enc) {
        case Encoding::plain: std::memcpy(out, in, samples * sizeof(float)); return;
        case Encoding::ink:
            for (size_t i = 0; i < samples; ++i) out[i] = in[i] * 100.0f;
            return;
        case Encoding::lab:
            for (size_t i = 0; i + 2 < samples; i += 3) {
                out[i] = in[i] * 100.0f;
                out[i + 1] = in[i + 1] * 255.0f - 128.0f;
                out[i + 2] = in[i + 2] * 255.0f - 128.0f;
            }
            return;
    }
}

void fromLcms(float* samples, size_t n, Encoding enc) {
    switch (enc) {
        case Encoding::plain: return;
        case Encoding::ink:
            for (size_t i = 0; i < n; ++i) samples[i] /= 100.0f;
            return;
        case Encoding::lab:
            for (size_t i = 0; i + 2 < n; i += 3) {
                samples[i] /= 100.0f;
                samples[i + 1] = (samples[i + 1] + 128.0f) / 255.0f;
                samples[i + 2] = (samples[i + 2] + 128.0f) / 255.0f;
            }
            return;
    }
}

// A transform with the two sides' formats; LittleCMS's compensation only when `bpc`.
struct Conversion {
    Side in, out;
    Transform t{nullptr, cmsDeleteTransform};
};

std::optional<Conversion> transform(const Profile& from, const Profile& to, const std::string& intent, bool bpc) {
    const auto a = sideOf(from), b = sideOf(to);
    if (!a || !b) return std::nullopt;
    Conversion c{*a, *b, Transform(nullptr, cmsDeleteTransform)};
    const cmsUInt32Number flags = cmsFLAGS_NOCACHE | (bpc ? cmsFLAGS_BLACKPOINTCOMPENSATION : 0);
    c.t.reset(cmsCreateTransform(from.get(), a->format, to.get(), b->format, lcmsIntent(intentKey(intent)), flags));
    if (!c.t) return std::nullopt;
    return c;
}

// Converts `count` pixels in pieces; nothing when there are too few input samples.
std::optional<std::vector<float>> run(const Conversion& c, const std::vector<float>& in, size_t count) {
    if (in.size() / c.in.k < count) return std::nullopt;
    std::vector<float> out(count * c.out.k, 0.0f);
    const size_t p = std::min(count, kPiece);
    std::vector<float> scratch(p * c.in.k);
    for (size_t start = 0; start < count; start += p) {
        const size_t m = std::min(count - start, p);
        toLcms(in.data() + start * c.in.k, scratch.data(), m * c.in.k, c.in.enc);
        float* dst = out.data() + start * c.out.k;
        cmsDoTransform(c.t.get(), scratch.data(), dst, cmsUInt32Number(m));
        fromLcms(dst, m * c.out.k, c.out.enc);
    }
    return out;
}

std::optional<std::vector<float>> direct(const std::vector<float>& pixels, size_t count, const Profile& from,
                                         const Profile& to, const std::string& intent) {
    const auto c = transform(from, to, intent, false);
    if (!c) return std::nullopt;
    return run(*c, pixels, count);
}

double cieInverse(double t) { return t > 0.206893 ? t * t * t : (t - 16.0 / 116.0) / 7.787; }
double cieForward(double t) { return t > 0.008856 ? std::cbrt(t) : 7.787 * t + 16.0 / 116.0; }

// Scales encoded Lab pixels in XYZ so that black `ys` lands on `yd`.
void rescale(std::vector<float>& lab, double ys, double yd) {
    const double s = (1.0 - yd) / std::max(1.0 - ys, 1e-6);
    for (size_t i = 0; i + 2 < lab.size(); i += 3) {
        const double L = double(lab[i]) * 100.0, a = double(lab[i + 1]) * 255.0 - 128.0,
                     b = double(lab[i + 2]) * 255.0 - 128.0;
        const double fy = (L + 16.0) / 116.0, fx = fy + a / 500.0, fz = fy - b / 200.0;
        const double x = (cieInverse(fx) - ys) * s + yd, y = (cieInverse(fy) - ys) * s + yd,
                     z = (cieInverse(fz) - ys) * s + yd;
        const double hx = cieForward(x), hy = cieForward(y), hz = cieForward(z);
        lab[i] = float((116.0 * hy - 16.0) / 100.0);
        lab[i + 1] = float((500.0 * (hx - hy) + 128.0) / 255.0);
        lab[i + 2] = float((200.0 * (hy - hz) + 128.0) / 255.0);
    }
}

std::string floatBytes(const std::vector<float>& v) {
    std::string s(v.size() * sizeof(float), '\0');
    std::memcpy(s.data(), v.data(), s.size());
    return s;
}

}  // namespace

Intent intentKey(const std::string& name) {
    if (name == "relative") return Intent::relative;
    if (name == "saturation") return Intent::saturation;
    if (name == "absolute") return Intent::absolute;
    return Intent::perceptual;
}

double blackY(const Profile& p, const std::string& intent) {
    const Profile lab = profile("lab", std::nullopt);
    if (!lab || !p) return 0;
    const std::string forward = intent == "perceptual" ? "perceptual" : "relative";
    const auto ink = direct({0.0f, kLabMid, kLabMid}, 1, lab, p, forward);
    if (!ink) return 0;
    const auto back = direct(*ink, 1, p, lab, "relative");
    if (!back || back->empty()) return 0;
    const double L = double((*back)[0]) * 100.0;
    const double Y = L > 8.0 ? std::pow((L + 16.0) / 116.0, 3.0) : L / 903.3;
    if (!(Y == Y)) return 0;
    return std::max(std::min(Y, 0.5), 0.0);
}

std::optional<std::vector<float>> xform(const std::vector<float>& pixels, size_t count, const Profile& from,
                                        const Profile& to, const std::string& intent, bool bpc) {
    if (bpc && intent != "perceptual" && intent != "absolute") {
        if (const Profile lab = profile("lab", std::nullopt)) {
            const double ys = blackY(from, intent), yd = blackY(to, intent);
            if (std::fabs(ys - yd) < 1e-5) return direct(pixels, count, from, to, intent);
            auto mid = direct(pixels, count, from, lab, intent);
            if (!mid) return std::nullopt;
            rescale(*mid, ys, yd);
            return direct(*mid, count, lab, to, intent);
        }
    }
    return direct(pixels, count, from, to, intent);
}

namespace {

// One step of a conversion as `xform` takes it, built once for a whole request: a LittleCMS transform,
// or the black-point scaling in Lab between two of them.
struct Step {
    std::optional<Conversion> conversion;
    double ys = 0, yd = 0;  // scaling only
};

// The steps of `xform(from → to)`; nothing when a transform cannot be made.
std::optional<std::vector<Step>> steps(const Profile& from, const Profile& to, const std::string& intent, bool bpc) {
    std::vector<Step> out;
    const auto add = [&](const Profile& a, const Profile& b) {
        auto c = transform(a, b, intent, false);
        if (!c) return false;
        out.push_back(Step{std::move(c)});
        return true;
    };
    if (bpc && intent != "perceptual" && intent != "absolute") {
        if (const Profile lab = profile("lab", std::nullopt)) {
            const double ys = blackY(from, intent), yd = blackY(to, intent);
            if (std::fabs(ys - yd) >= 1e-5) {
                if (!add(from, lab)) return std::nullopt;
                out.push_back(Step{std::nullopt, ys, yd});
                if (!add(lab, to)) return std::nullopt;
                return out;
            }
        }
    }
    if (!add(from, to)) return std::nullopt;
    return out;
}

std::vector<float> apply(const std::vector<Step>& steps, std::vector<float> pixels, size_t count) {
    for (const Step& s : steps) {
        if (s.conversion) pixels = *run(*s.conversion, pixels, count);
        else rescale(pixels, s.ys, s.yd);
    }
    return pixels;
}

// The size of the bytes a strict Base64 text holds, checked a piece at a time; nothing when it is not one.
std::optional<size_t> base64Size(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    constexpr size_t kChars = size_t(1) << 20;
    size_t bytes = 0;
    for (size_t at = 0; at < text.size(); at += kChars) {
        const std::string_view piece = text.substr(at, kChars);
        const bool last = at + kChars >= text.size();
        if (!last && piece.back() == '=') return std::nullopt;
        const auto decoded = base64Decode(piece);
        if (!decoded) return std::nullopt;
        bytes += decoded->size();
    }
    return bytes;
}

// Bytes [`from`, `from` + `n`) of a strict Base64 text (`from` a multiple of three).
std::string base64Bytes(std::string_view text, size_t from, size_t n) {
    const size_t at = from / 3 * 4;
    std::string out = base64Decode(text.substr(at, std::min((n + 2) / 3 * 4, text.size() - at))).value_or("");
    out.resize(std::min(out.size(), n));
    return out;
}

// Pixels converted at a time: a multiple of three, so that every strip but the last fills whole Base64
// groups on both sides.
constexpr size_t kStrip = 3 * 65536;

}  // namespace

Dict convert(const Dict& args, const std::optional<std::string>& screen) {
    const int64_t w = Args::integer(args, "w", 0);
    const int64_t h = std::max<int64_t>(Args::integer(args, "h", 1), 1);
    const int64_t n = w > 0 ? w * h : 0;
    // The pixels stay in their Base64 text: a strip at a time is decoded, converted and encoded.
    const auto it = args.find("pixels");
    const bool given = it != args.end() && it->is_string();
    const std::string_view text = given ? std::string_view(it->get_ref<const std::string&>()) : std::string_view();
    const std::optional<size_t> size = given ? base64Size(text) : std::nullopt;
    if (n <= 0 || !size) return fail(kNoPixels);

    const Profile from = profile(Args::text(args, "from", "srgb"), screen);
    const Profile to = from ? profile(Args::text(args, "to", "srgb"), screen) : Profile();
    if (!from || !to) return fail(kBadProfile);
    Profile back;
    if (const std::string id = Args::text(args, "back", ""); !id.empty()) back = profile(id, screen);

    const std::string intent = Args::text(args, "intent", "perceptual");
    const bool bpc = Args::flag(args, "bpc", true);
    const std::string backIntent = Args::text(args, "backIntent", "relative");
    const bool backBpc = Args::flag(args, "backBpc", bpc);
    const bool u8 = Args::text(args, "depth", "f32") == "u8";
    const int64_t ch = Args::integer(args, "ch", 3);
    const size_t count = size_t(n);

    if (u8) {
        if (ch < 3 || int64_t(*size) / ch < n) return fail(kTooFewPixels);
        // Three samples a pixel: a profile of other than three channels cannot take them.
        if (channels(from) != 3) return fail(kNoConversion);
    } else {
        if (ch > 0 && int64_t(*size) / (ch * 4) < n) return fail(kTooFewPixels);
        if (ch != channels(from))
            return fail("The pixels do not match the source profile (" + std::to_string(ch) +
                        " channels, the profile has " + std::to_string(channels(from)) + ").");
    }
    auto forward = steps(from, to, intent, bpc);
    if (!forward) return fail(kNoConversion);
    if (back) {
        auto backward = steps(to, back, backIntent, backBpc);
        if (!backward) return fail(kNoBackConversion);
        for (Step& s : *backward) forward->push_back(std::move(s));
    }
    const Profile& last = back ? back : to;
    const size_t k = size_t(channels(last));
    const size_t inBytes = u8 ? size_t(ch) : size_t(ch) * 4;
    const bool alpha = u8 && ch == 4 && k == 3;
    const size_t c = u8 ? (alpha ? 4 : k) : k;
    std::string out;
    out.reserve((count * (u8 ? c : k * 4) + 2) / 3 * 4);
    for (size_t start = 0; start < count; start += kStrip) {
        const size_t m = std::min(kStrip, count - start);
        const std::string strip = base64Bytes(text, start * inBytes, m * inBytes);
        std::vector<float> samples;
        if (u8) {
            samples.resize(m * 3);
            for (size_t p = 0; p < m; ++p)
                for (size_t j = 0; j < 3; ++j)
                    samples[p * 3 + j] = float(static_cast<unsigned char>(strip[p * size_t(ch) + j])) / 255.0f;
        } else {
            samples.resize(m * size_t(ch));
            std::memcpy(samples.data(), strip.data(), samples.size() * sizeof(float));
        }
        const std::vector<float> converted = apply(*forward, std::move(samples), m);
        if (!u8) {
            out += base64Encode(floatBytes(converted));
            continue;
        }
        std::string bytesOut(m * c, char(255));
        for (size_t p = 0; p < m; ++p) {
            for (size_t j = 0; j < k; ++j) bytesOut[p * c + j] = char(Args::unit8(converted[p * k + j]));
            if (alpha) bytesOut[p * 4 + 3] = strip[p * 4 + 3];
        }
        out += base64Encode(bytesOut);
    }
    return Dict{{"ok", true}, {"space", space(last)}, {"pixels", std::move(out)}, {"ch", c}};
}

}  // namespace talvora::ColorX
