/*
 * Parses a rule text such as "target=init,width=512,height=512;target=mask,filter=nearest" and
 * applies it to the input pictures of one image or video generation. The constructor turns the
 * text into rules; prepare_inputs checks them against the pictures present, then runs each picture
 * through option lookup, geometry (crop, resize, pad), pixel work and optional edge detection. The
 * parameter struct is then pointed at buffers that this object owns, so the object must outlive
 * their use. Errors go through fail, which marks the whole object invalid. The init picture must
 * be prepared before the mask, which reuses its geometry.
 */
#include "runtime/image_preprocessor.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <set>

#include "runtime/canny.h"
#include "runtime/image_convert.h"
#include "core/base/log.h"
#include "core/base/text.h"

namespace sd {

namespace {

// The position in this table is the numeric value of the ImageTarget, since parse_target casts the
// index. A new target also needs the bound 8 raised here, in image_target_name and in InputCounts.
constexpr const char* kTargetNames[] = {"init", "end", "mask", "control", "ref", "ip-adapter", "id", "control-frame"};

bool parse_target(const std::string& name, ImageTarget& out) {
    for (int i = 0; i < 8; ++i) {
        if (name == kTargetNames[i]) {
            out = static_cast<ImageTarget>(i);
            return true;
        }
    }
    return false;
}

bool one_of(const std::string& value, std::initializer_list<const char*> allowed) {
    for (const char* a : allowed) {
        if (value == a) {
            return true;
        }
    }
    return false;
}

bool is_pad_color(const std::string& v) {
    if ((v.size() != 7 && v.size() != 9) || v[0] != '#') {
        return false;
    }
    // The cast to unsigned char is needed because isxdigit is undefined for negative char values.
    return std::all_of(v.begin() + 1, v.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Leaves out untouched on failure, so a caller's default survives a rejected value.
bool positive_int(const std::string& v, int& out) {
    int n = 0;
    if (!parse_strict_int(v, n) || n <= 0) {
        return false;
    }
    out = n;
    return true;
}

const std::string* find(const ImageOptions& options, const char* key) {
    auto it = options.find(key);
    return it == options.end() ? nullptr : &it->second;
}

ImageResizeMode parse_mode(const std::string& v) {
    if (v == "none") return ImageResizeMode::None;
    if (v == "stretch") return ImageResizeMode::Stretch;
    if (v == "crop") return ImageResizeMode::Crop;
    if (v == "crop-resize") return ImageResizeMode::CropResize;
    if (v == "fit-pad") return ImageResizeMode::FitPad;
    return ImageResizeMode::Auto;
}

// An explicit mode wins. Without one, a requested size turns None into Stretch, because None
// refuses to change the size. Looking for width alone is enough, as parse_rule accepts width and
// height only as a pair.
ImageResizeMode resolve_mode(const ImageOptions& options, ImageResizeMode d) {
    const std::string* mode = find(options, "mode");
    if (mode != nullptr && *mode != "auto") {
        return parse_mode(*mode);
    }
    if (find(options, "width") != nullptr) {
        return d == ImageResizeMode::None ? ImageResizeMode::Stretch : d;
    }
    return d;
}

// Splits the spare space of one axis: of 100 spare pixels, "left" puts 0 before the picture,
// "right" 100 and "center" 50. An anchor that belongs to the other axis centres this one, so "top"
// still centres horizontally.
int anchor_offset(const std::string& anchor, int extent, bool horizontal) {
    if (horizontal) {
        if (anchor == "left") return 0;
        if (anchor == "right") return extent;
    } else {
        if (anchor == "top") return 0;
        if (anchor == "bottom") return extent;
    }
    return extent / 2;
}

// These modes blend neighbouring samples, so antialiasing and alpha premultiplication make sense
// for them; the nearest modes copy single samples.
bool is_filter_mode(ops::InterpolateMode m) {
    return m == ops::InterpolateMode::Bilinear || m == ops::InterpolateMode::Bicubic || m == ops::InterpolateMode::Lanczos;
}

// Leaves out the source size, which preprocess_input has already compared before it calls this.
bool same_geometry(const ImageTransform& a, const ImageTransform& b) {
    return a.crop_x == b.crop_x && a.crop_y == b.crop_y && a.crop_width == b.crop_width &&
           a.crop_height == b.crop_height && a.resize_width == b.resize_width && a.resize_height == b.resize_height &&
           a.pad_x == b.pad_x && a.pad_y == b.pad_y && a.output_width == b.output_width &&
           a.output_height == b.output_height;
}

// Reads the two digits at pos: in "#ff8000", position 3 holds "80", which is 128. is_pad_color has
// already ensured that they are hex digits.
int hex_byte(const std::string& s, size_t pos) {
    return static_cast<int>(std::strtol(s.substr(pos, 2).c_str(), nullptr, 16));
}

}  // namespace

const char* image_target_name(ImageTarget target) {
    const int v = static_cast<int>(target);
    return v >= 0 && v < 8 ? kTargetNames[v] : "unknown";
}

// Null or blank text gives an object without rules. Parsing stops at the first bad rule; the rules
// before it stay in the list, but the object is already marked invalid.
ImagePreprocessor::ImagePreprocessor(const char* rules_text) {
    if (rules_text == nullptr || trim(rules_text).empty()) {
        return;
    }
    for (const std::string& piece : split_string(rules_text, ';')) {
        if (!parse_rule(piece)) {
            return;
        }
    }
    // Runs after all rules are parsed because the two options may come from different rules:
    // "target=ref,filter=nearest;target=ref,index=1,antialias=true" conflicts only for reference
    // 1. A filter left at auto is not known yet and is checked in apply_transform.
    for (const ImagePreprocessRule& rule : rules_) {
        const ImageOptions opts = resolve_options(rule.target, rule.index >= 0 ? rule.index : 0);
        const std::string* aa   = find(opts, "antialias");
        const std::string* fl   = find(opts, "filter");
        if (aa != nullptr && *aa == "true" && fl != nullptr && (*fl == "nearest" || *fl == "nearest-exact")) {
            fail("antialias requires bilinear, bicubic, or lanczos");
            return;
        }
    }
}

// Parses one comma-separated rule and appends it only when it is complete and consistent, so
// rules_ holds no half-read entry.
bool ImagePreprocessor::parse_rule(const std::string& text) {
    if (trim(text).empty()) {
        return fail("empty rule");
    }
    ImagePreprocessRule rule;
    bool has_target = false;
    std::set<std::string> seen;
    for (const std::string& item : split_string(text, ',')) {
        const size_t eq = item.find('=');
        if (eq == std::string::npos) {
            return fail("expected key=value: " + item);
        }
        const std::string key   = trim(item.substr(0, eq));
        const std::string value = trim(item.substr(eq + 1));
        // insert reports false for a key already seen, so a repeated key is refused even when both
        // values agree.
        bool ok                 = !key.empty() && seen.insert(key).second;
        int number              = 0;
        if (ok) {
            if (key == "target") {
                ok         = parse_target(value, rule.target);
                has_target = ok;
            } else if (key == "index") {
                ok = parse_strict_int(value, number) && number >= 0;
                if (ok) rule.index = number;
            } else if (key == "width" || key == "height") {
                ok = positive_int(value, number);
            } else if (key == "mode") {
                ok = one_of(value, {"auto", "none", "stretch", "crop", "crop-resize", "fit-pad"});
            } else if (key == "anchor") {
                ok = one_of(value, {"center", "top", "bottom", "left", "right"});
            } else if (key == "filter") {
                ok = one_of(value, {"auto", "nearest", "nearest-exact", "bilinear", "bicubic", "lanczos"});
            } else if (key == "antialias") {
                ok = one_of(value, {"auto", "true", "false"});
            } else if (key == "pad_color") {
                ok = is_pad_color(value);
            } else if (key == "canny") {
                ok = one_of(value, {"true", "false"});
            } else {
                ok = false;
            }
        }
        if (!ok) {
            return fail("invalid or duplicate option: " + item);
        }
        // target and index say where the rule applies; only the remaining keys are options that
        // resolve_options merges.
        if (key != "target" && key != "index") {
            rule.options[key] = value;
        }
    }
    // Keys may come in any order, so conditions that span several keys have to wait until the
    // whole rule is read.
    const bool has_w       = rule.options.count("width") != 0;
    const bool has_h       = rule.options.count("height") != 0;
    // These targets are arrays of pictures. The others hold a single one, for which an index is
    // refused.
    const bool index_takes = rule.target == ImageTarget::Ref || rule.target == ImageTarget::Id ||
                             rule.target == ImageTarget::ControlFrame;
    if (!has_target || rule.options.empty() || has_w != has_h || (rule.index >= 0 && !index_takes)) {
        return fail("invalid target, index, or incomplete dimensions: " + text);
    }
    rules_.push_back(std::move(rule));
    return true;
}

// The buffers come from malloc in tensor_to_sd_image, hence free. Parameter structs filled by
// prepare_inputs point into them and dangle from here on.
ImagePreprocessor::~ImagePreprocessor() {
    for (sd_image_t& image : owned_) {
        std::free(image.data);
    }
}

// Returns false so that callers can log and leave in one statement. The invalid mark is not lifted
// again, and const methods set it too, so one failure makes later apply_geometry calls return
// empty tensors.
bool ImagePreprocessor::fail(const std::string& reason) const {
    LOG_ERROR("image preprocessing: %s", reason.c_str());
    valid_ = false;
    return false;
}

// Merges the options for one picture: first the rules without an index, then those for this index,
// so the specific ones win whatever their order in the text. With
// "target=ref,index=1,width=256,height=256;target=ref,width=512,height=512", reference 1 gets 256
// and reference 0 gets 512. Within a pass the later rule overrides the earlier, key by key.
ImageOptions ImagePreprocessor::resolve_options(ImageTarget target, int index) const {
    ImageOptions out;
    for (int pass = 0; pass < 2; ++pass) {
        for (const ImagePreprocessRule& rule : rules_) {
            // Index -1 marks a rule for the whole target. The test for a negative index keeps such
            // rules from being applied again in the second pass.
            if (rule.target != target || (pass == 0 ? rule.index != -1 : rule.index != index || index < 0)) {
                continue;
            }
            for (const auto& [k, v] : rule.options) {
                out[k] = v;
            }
        }
    }
    return out;
}

namespace {

// Records what one parameter struct offers: supported tells whether it has a field for the target
// at all, counts how many pictures were supplied there. Both arrays are indexed by the ImageTarget
// value.
struct InputCounts {
    int counts[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    bool supported[8] = {false, false, false, false, false, false, false, false};
    void single(ImageTarget t, const sd_image_t& image) {
        supported[static_cast<int>(t)] = true;
        counts[static_cast<int>(t)]    = image.data != nullptr ? 1 : 0;
    }
    void array(ImageTarget t, const sd_image_t* images, int count) {
        supported[static_cast<int>(t)] = true;
        // A null array counts as empty whatever its stated length.
        counts[static_cast<int>(t)]    = images != nullptr ? count : 0;
    }
};

}  // namespace

// A rule without an index needs at least one picture of its target; a rule with one needs that
// very picture, so index=2 fails for two references. Ending with valid() carries an earlier
// parsing failure through.
static bool check_rules(const ImagePreprocessor& pre, const InputCounts& inputs, const char* message) {
    for (const ImagePreprocessRule& rule : pre.rules()) {
        const int t = static_cast<int>(rule.target);
        if (!inputs.supported[t] || inputs.counts[t] <= 0 || rule.index >= inputs.counts[t]) {
            return pre.fail(std::string(message) + image_target_name(rule.target));
        }
    }
    return pre.valid();
}

// End and control-frame are not registered, so a rule for them fails here instead of being
// silently ignored.
bool ImagePreprocessor::validate_inputs(const sd_img_gen_params_t& p) const {
    InputCounts in;
    in.single(ImageTarget::Init, p.init_image);
    in.single(ImageTarget::Mask, p.mask_image);
    in.single(ImageTarget::Control, p.control_image);
    in.single(ImageTarget::IpAdapter, p.ip_adapter_image);
    in.array(ImageTarget::Ref, p.ref_images, p.ref_images_count);
    in.array(ImageTarget::Id, p.pm_params.id_images, p.pm_params.id_images_count);
    return check_rules(*this, in, "rule targets an unavailable image: ");
}

// Mask, control, ip-adapter and id are not registered for video, so rules for them are refused.
bool ImagePreprocessor::validate_inputs(const sd_vid_gen_params_t& p) const {
    InputCounts in;
    in.single(ImageTarget::Init, p.init_image);
    in.single(ImageTarget::End, p.end_image);
    in.array(ImageTarget::Ref, p.ref_images, p.ref_images_count);
    in.array(ImageTarget::ControlFrame, p.control_frames, p.control_frames_count);
    return check_rules(*this, in, "rule targets an unavailable video input: ");
}

// Works out the crop, resize and padding for one picture, then hands the pixel work to
// apply_transform. An empty tensor means failure. The transform is copied to out before any pixel
// is touched, so a filled out does not prove success; callers must test the result.
Tensor<float> ImagePreprocessor::apply_geometry(const Tensor<float>& image, ImageTarget target, int index, int width,
                                                int height, ImageResizeMode default_mode,
                                                ops::InterpolateMode default_filter, ImageTransform* out) const {
    if (!valid_ || image.empty()) {
        return {};
    }
    const std::string label = std::string(image_target_name(target)) + "[" + std::to_string(index) + "]";
    if (image.dim() != 4 || image.shape()[3] != 1 || image.shape()[2] < 1 || image.shape()[2] > 4) {
        fail(label + ": expected one image with 1 to 4 channels");
        return {};
    }
    const int32_t sw = static_cast<int32_t>(image.shape()[0]);
    const int32_t sh = static_cast<int32_t>(image.shape()[1]);
    const int64_t channels = image.shape()[2];

    const ImageOptions options = resolve_options(target, index);
    // The size comes from the rule first, then from the arguments when they are positive, and
    // otherwise from the source. The texts were checked by parse_rule, so positive_int succeeds
    // here.
    int32_t tw = width > 0 ? width : sw;
    int32_t th = height > 0 ? height : sh;
    const bool has_size = find(options, "width") != nullptr;
    if (has_size) {
        positive_int(options.at("width"), tw);
        positive_int(options.at("height"), th);
    }
    const std::string* anchor_opt = find(options, "anchor");
    const std::string anchor      = anchor_opt != nullptr ? *anchor_opt : "center";

    ImageTransform t;
    t.source_width  = sw;
    t.source_height = sh;
    switch (resolve_mode(options, default_mode)) {
        case ImageResizeMode::None:
            // Only a size from a rule can conflict; the width and height arguments are ignored in
            // this mode.
            if (has_size && (tw != sw || th != sh)) {
                fail(label + ": mode=none conflicts with requested dimensions");
                return {};
            }
            t.crop_width = t.resize_width = t.output_width = sw;
            t.crop_height = t.resize_height = t.output_height = sh;
            break;
        case ImageResizeMode::Crop:
        case ImageResizeMode::CropResize: {
            // Crop cuts a rectangle of exactly the target size. CropResize instead takes the
            // largest rectangle with the target's aspect ratio and scales it afterwards.
            int32_t cw = tw, ch = th;
            if (resolve_mode(options, default_mode) == ImageResizeMode::CropResize) {
                // 64-bit products: the aspect test must not overflow for large sizes.
                if (static_cast<int64_t>(tw) * sh < static_cast<int64_t>(th) * sw) {
                    // The source is wider than the target, so its full height is kept. From
                    // 1920x1080 to 512x512, cw = 512*1080/512 = 1080 and the centred crop starts
                    // at x = (1920-1080)/2 = 420. The max keeps an extreme ratio from giving a
                    // width of zero.
                    cw = static_cast<int32_t>(std::max<int64_t>(1, static_cast<int64_t>(tw) * sh / th));
                    ch = sh;
                } else {
                    cw = sw;
                    ch = static_cast<int32_t>(std::max<int64_t>(1, static_cast<int64_t>(th) * sw / tw));
                }
            }
            // Only Crop can fail here, since CropResize stays within the source by construction.
            // Passing this test also keeps the spare space given to anchor_offset from being
            // negative.
            if (cw > sw || ch > sh) {
                fail(label + ": crop exceeds source dimensions");
                return {};
            }
            t.crop_x      = anchor_offset(anchor, sw - cw, true);
            t.crop_y      = anchor_offset(anchor, sh - ch, false);
            t.crop_width  = cw;
            t.crop_height = ch;
            t.resize_width = t.output_width = tw;
            t.resize_height = t.output_height = th;
            break;
        }
        case ImageResizeMode::FitPad: {
            // The smaller ratio lets both sides fit. 1920x1080 into 512x512 scales by 0.267 to
            // 512x288, which leaves 224 spare rows and a centred pad_y of 112.
            const double scale = std::min(static_cast<double>(th) / sh, static_cast<double>(tw) / sw);
            const auto fit     = [scale](int32_t src, int32_t limit) {
                const double r = std::round(scale * src);
                // Rounding must neither exceed the output, which would make the padding negative,
                // nor reach zero: a 4000x1 strip fitted into 512x512 has a scaled height of 0.128
                // and is kept at 1.
                return static_cast<int32_t>(std::max(1.0, std::min(r, static_cast<double>(limit))));
            };
            t.crop_width    = sw;
            t.crop_height   = sh;
            t.resize_width  = fit(sw, tw);
            t.resize_height = fit(sh, th);
            t.output_width  = tw;
            t.output_height = th;
            t.pad_x         = anchor_offset(anchor, tw - t.resize_width, true);
            t.pad_y         = anchor_offset(anchor, th - t.resize_height, false);
            break;
        }
        case ImageResizeMode::Stretch:
        case ImageResizeMode::Auto:
            t.crop_width    = sw;
            t.crop_height   = sh;
            t.resize_width  = t.output_width = tw;
            t.resize_height = t.output_height = th;
            break;
    }
    if (t.output_width <= 0 || t.output_height <= 0) {
        fail(label + ": invalid output dimensions");
        return {};
    }
    // Keeps pixels times channels below 2^62 elements. Both sides are positive 32-bit integers, so
    // the 64-bit products tested here cannot wrap.
    const uint64_t limit = ((uint64_t(1) << 62) - 1) / static_cast<uint64_t>(channels);
    if (uint64_t(t.output_width) * uint64_t(t.output_height) > limit ||
        uint64_t(t.resize_width) * uint64_t(t.resize_height) > limit) {
        fail(label + ": image allocation size overflows");
        return {};
    }
    if (out != nullptr) {
        *out = t;
    }
    return apply_transform(image, options, t, label, default_filter);
}

// Carries out a finished transform: crop, resize, clamp, then pad. It is separate from
// apply_geometry so that a mask can be run through the init picture's transform with its own
// filter and pad colour.
Tensor<float> ImagePreprocessor::apply_transform(const Tensor<float>& image, const ImageOptions& options,
                                                 ImageTransform t, const std::string& label,
                                                 ops::InterpolateMode default_filter) const {
    const std::string* filter_opt = find(options, "filter");
    const std::string filter_text = filter_opt != nullptr ? *filter_opt : "auto";
    // "auto" or a missing option keeps the filter chosen by the caller.
    ops::InterpolateMode mode     = default_filter;
    if (filter_text == "nearest") mode = ops::InterpolateMode::Nearest;
    else if (filter_text == "nearest-exact") mode = ops::InterpolateMode::NearestExact;
    else if (filter_text == "bilinear") mode = ops::InterpolateMode::Bilinear;
    else if (filter_text == "bicubic") mode = ops::InterpolateMode::Bicubic;
    else if (filter_text == "lanczos") mode = ops::InterpolateMode::Lanczos;

    const std::string* aa_opt = find(options, "antialias");
    const std::string aa_text = aa_opt != nullptr ? *aa_opt : "auto";
    bool antialias            = false;
    if (aa_text == "true") {
        antialias = true;
    } else if (aa_text == "auto") {
        // Automatic antialiasing applies only when at least one side shrinks. The comparison is
        // with the cropped size, since the crop is what gets resized.
        antialias = is_filter_mode(mode) && (t.resize_width < t.crop_width || t.resize_height < t.crop_height);
    }
    // Catches what the constructor could not see: "target=init,antialias=true" names no filter, so
    // it passes there and fails here once the default turns out to be nearest.
    if (antialias && !is_filter_mode(mode)) {
        fail(label + ": antialias requires bilinear, bicubic, or lanczos");
        return {};
    }

    const int64_t C = image.shape()[2];
    Tensor<float> result;
    try {
        Tensor<float> cropped = ops::slice(image, 0, t.crop_x, int64_t(t.crop_x) + t.crop_width);
        cropped               = ops::slice(cropped, 1, t.crop_y, int64_t(t.crop_y) + t.crop_height);

        // Blending plain RGBA would let the hidden colour of transparent pixels leak in. Opaque
        // red averaged with transparent green gives half red, half green; weighted by alpha it
        // gives 0.5 red at alpha 0.5, which divides back to pure red.
        const bool premultiply = is_filter_mode(mode) && C == 4 &&
                                 (t.resize_width != t.crop_width || t.resize_height != t.crop_height);
        if (premultiply) {
            const int64_t P = int64_t(t.crop_width) * t.crop_height;
            float* d        = cropped.data();
            for (int64_t p = 0; p < P; ++p) {
                for (int64_t c = 0; c < 3; ++c) d[c * P + p] *= d[3 * P + p];
            }
        }
        Tensor<float> resized = ops::interpolate(cropped, {t.resize_width, t.resize_height, C, 1}, mode, false, antialias);
        if (premultiply) {
            const int64_t P = int64_t(t.resize_width) * t.resize_height;
            float* d        = resized.data();
            for (int64_t p = 0; p < P; ++p) {
                // Undoes the weighting with the resized alpha. Bicubic and Lanczos can push alpha
                // below 0 or above 1, so negative alpha gives black, larger values count as 1, and
                // a nearly zero alpha gives black instead of a huge quotient.
                float a = d[3 * P + p];
                for (int64_t c = 0; c < 3; ++c) {
                    if (a < 0.0f) {
                        d[c * P + p] = 0.0f;
                        continue;
                    }
                    const float capped = std::min(a, 1.0f);
                    d[c * P + p]       = capped <= 1e-6f ? 0.0f : d[c * P + p] / capped;
                }
            }
        }
        // Must follow the division by alpha, since filters that overshoot can leave colours
        // outside the range as well.
        resized = ops::clamp(resized, 0.0f, 1.0f);

        // Padding defaults to opaque black. Values are picked by channel number, so a one-channel
        // mask is padded with the first byte of the colour alone.
        std::string pad = "#000000ff";
        if (const std::string* p = find(options, "pad_color")) {
            pad = *p;
        }
        // A colour given without alpha is taken as opaque.
        if (pad.size() == 7) {
            pad += "ff";
        }
        const float pad_values[4] = {hex_byte(pad, 1) / 255.0f, hex_byte(pad, 3) / 255.0f, hex_byte(pad, 5) / 255.0f,
                                     hex_byte(pad, 7) / 255.0f};

        const int64_t OW = t.output_width, OH = t.output_height, RW = t.resize_width, RH = t.resize_height;
        result = Tensor<float>({OW, OH, C, 1});
        float* o         = result.data();
        const float* r   = resized.data();
        for (int64_t c = 0; c < C; ++c) {
            for (int64_t y = 0; y < OH; ++y) {
                // Shifts output coordinates into the resized picture; anything outside it gets the
                // pad value. With pad_y = 112 and 288 resized rows, rows 112 to 399 show the
                // picture.
                const int64_t ry = y - t.pad_y;
                for (int64_t x = 0; x < OW; ++x) {
                    const int64_t rx = x - t.pad_x;
                    o[(c * OH + y) * OW + x] = (rx >= 0 && rx < RW && ry >= 0 && ry < RH) ? r[(c * RH + ry) * RW + rx]
                                                                                            : pad_values[c];
                }
            }
        }
    } catch (const std::exception& e) {
        // Exceptions from the tensor operations end here, so callers see a failure as an empty
        // tensor.
        fail(label + ": " + e.what());
        return {};
    }
    LOG_INFO("preprocess %s: %dx%d crop=(%d,%d,%d,%d) resize=%dx%d pad=(%d,%d) output=%dx%d filter=%s(%d) antialias=%s",
             label.c_str(), t.source_width, t.source_height, t.crop_x, t.crop_y, t.crop_width, t.crop_height,
             t.resize_width, t.resize_height, t.pad_x, t.pad_y, t.output_width, t.output_height, filter_text.c_str(),
             static_cast<int>(mode), antialias ? "true" : "false");
    return result;
}

// Converts one picture to a float tensor and picks the default mode and filter for its target.
// Calls for init leave their transform behind for a later mask.
Tensor<float> ImagePreprocessor::preprocess_input(sd_image_t image, ImageTarget target, int index, int width,
                                                  int height) {
    // The casts turn sizes beyond the signed 32-bit range negative on the usual platforms, so
    // these are refused along with zero.
    if (image.data == nullptr || static_cast<int32_t>(image.width) <= 0 || static_cast<int32_t>(image.height) < 1 ||
        image.channel < 1 || image.channel > 4) {
        fail(std::string(image_target_name(target)) + ": invalid input image");
        return {};
    }
    Tensor<float> tensor = sd_image_to_tensor(image, -1, -1, true);

    // The mask must cover the same pixels as the init picture, so it follows the recorded
    // transform. Without a successfully prepared init picture it is handled like any other input
    // below.
    if (target == ImageTarget::Mask && init_transform_known_) {
        if (static_cast<int32_t>(image.width) != init_transform_.source_width ||
            static_cast<int32_t>(image.height) != init_transform_.source_height) {
            fail("mask and init source dimensions must match");
            return {};
        }
        const ImageOptions options = resolve_options(ImageTarget::Mask, index);
        const std::string* mode    = find(options, "mode");
        // With no geometry of its own the mask takes the init transform unchanged. NearestExact is
        // the default filter so that mask values are copied, not blended.
        if (find(options, "width") == nullptr && find(options, "anchor") == nullptr &&
            (mode == nullptr || *mode == "auto")) {
            return apply_transform(tensor, options, init_transform_, "mask[0]", ops::InterpolateMode::NearestExact);
        }
        // The mask has geometry options, so its transform is computed with init's mode and output
        // size as defaults and must match init's exactly. Repeating the same settings passes; a
        // different anchor that moves the crop fails.
        const ImageResizeMode init_mode =
            resolve_mode(resolve_options(ImageTarget::Init, 0), ImageResizeMode::CropResize);
        ImageTransform t;
        Tensor<float> result =
            apply_geometry(tensor, ImageTarget::Mask, index, init_transform_.output_width,
                           init_transform_.output_height, init_mode, ops::InterpolateMode::NearestExact, &t);
        // An empty result has already been reported, and its transform may not have been filled
        // in.
        if (!result.empty() && !same_geometry(t, init_transform_)) {
            fail("mask geometry conflicts with init; configure geometry on init and filter on mask");
            return {};
        }
        return result;
    }

    // A caller that passes a size gets crop-resize; otherwise the picture keeps its size. In the
    // second case a rule with width and height but no mode stretches, through resolve_mode.
    const ImageResizeMode default_mode = width >= 1 ? ImageResizeMode::CropResize : ImageResizeMode::None;
    const ops::InterpolateMode filter =
        target == ImageTarget::Mask ? ops::InterpolateMode::NearestExact : ops::InterpolateMode::Nearest;
    Tensor<float> result = apply_geometry(tensor, target, index, width, height, default_mode, filter,
                                          target == ImageTarget::Init ? &init_transform_ : nullptr);
    if (target == ImageTarget::Init) {
        // Set from the pixels, not the transform, because init_transform_ may be filled even
        // though the resize failed.
        init_transform_known_ = !result.empty();
    }
    return result;
}

// Replaces the picture descriptor with a processed copy. A picture without data is an optional
// input left out and counts as success. On failure image is left as it was, and the caller's
// original pixels are not freed here in either case.
bool ImagePreprocessor::prepare_image(sd_image_t& image, ImageTarget target, int index, int width, int height) {
    if (image.data == nullptr) {
        return true;
    }
    const ImageOptions options = resolve_options(target, index);
    const std::string* canny   = find(options, "canny");
    Tensor<float> result       = preprocess_input(image, target, index, width, height);
    if (result.empty()) {
        return false;
    }
    sd_image_t prepared = tensor_to_sd_image(result, 0);
    if (prepared.data == nullptr) {
        return fail("could not allocate input preprocessing buffer");
    }
    // Registered before edge detection so that the destructor frees the buffer even when that step
    // fails.
    owned_.push_back(prepared);
    if (canny != nullptr && *canny == "true" && !canny_edges(prepared, 0.08f, 0.08f, 0.8f, 1.0f, false)) {
        return fail("Canny preprocessing failed");
    }
    image = prepared;
    return true;
}

// Works on a copy of the descriptors, so the caller's own array is not modified. The pointer is
// switched only after all entries succeed, and it then refers to storage, which must stay alive
// and must not be reallocated.
bool ImagePreprocessor::prepare_array(sd_image_t*& array, int count, ImageTarget target,
                                      std::vector<sd_image_t>& storage, int width, int height) {
    if (count < 0 || (count > 0 && array == nullptr)) {
        return fail(std::string("invalid image array: ") + image_target_name(target));
    }
    if (count == 0) {
        return true;
    }
    storage.assign(array, array + count);
    for (int i = 0; i < count; ++i) {
        // prepare_image would accept an entry without data as an omitted input; inside an array
        // such a gap is an error.
        if (storage[i].data == nullptr) {
            return fail(std::string("empty image in array: ") + image_target_name(target));
        }
        if (!prepare_image(storage[i], target, i, width, height)) {
            return false;
        }
    }
    array = storage.data();
    return true;
}

// Prepares all pictures of an image generation, once per object. The flag is set before
// validation, so a failed attempt uses the object up too; a second run would overwrite the storage
// that the first struct points to.
bool ImagePreprocessor::prepare_inputs(sd_img_gen_params_t& p, int width, int height) {
    if (prepared_) {
        return fail("inputs have already been prepared");
    }
    prepared_ = true;
    if (!valid_ || !validate_inputs(p)) {
        return false;
    }
    // Stops at the first failure, when earlier pictures in p may already be replaced. Init comes
    // before the mask because the mask needs its transform. Adapter, reference and id pictures get
    // -1 and keep their own size unless a rule sets one.
    if (!prepare_image(p.init_image, ImageTarget::Init, 0, width, height) ||
        !prepare_image(p.mask_image, ImageTarget::Mask, 0, width, height) ||
        !prepare_image(p.control_image, ImageTarget::Control, 0, width, height) ||
        !prepare_image(p.ip_adapter_image, ImageTarget::IpAdapter, 0, -1, -1) ||
        !prepare_array(p.ref_images, p.ref_images_count, ImageTarget::Ref, ref_images_, -1, -1) ||
        !prepare_array(p.pm_params.id_images, p.pm_params.id_images_count, ImageTarget::Id, id_images_, -1, -1)) {
        return false;
    }
    // The rules are now applied, so they are cleared to keep the struct from asking for them
    // again.
    p.preprocess_rules = nullptr;
    return true;
}

// The video counterpart, with the same single use and the same effects on p when it fails.
bool ImagePreprocessor::prepare_inputs(sd_vid_gen_params_t& p, int width, int height) {
    if (prepared_) {
        return fail("inputs have already been prepared");
    }
    prepared_ = true;
    if (!valid_ || !validate_inputs(p)) {
        return false;
    }
    // The end picture gets its own transform from its own rules and is not tied to init as a mask
    // is. Control frames take the requested size, while references keep theirs unless a rule
    // changes it.
    if (!prepare_image(p.init_image, ImageTarget::Init, 0, width, height) ||
        !prepare_image(p.end_image, ImageTarget::End, 0, width, height) ||
        !prepare_array(p.ref_images, p.ref_images_count, ImageTarget::Ref, ref_images_, -1, -1) ||
        !prepare_array(p.control_frames, p.control_frames_count, ImageTarget::ControlFrame, control_frames_, width,
                       height)) {
        return false;
    }
    p.preprocess_rules = nullptr;
    return true;
}

}  // namespace sd
