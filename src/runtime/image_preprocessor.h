// Brings the input pictures of one request to the sizes it needs, following the request's
// preprocessing rules, e.g. "target=init,mode=fit-pad,anchor=top,pad_color=#ffffff;target=mask,filter=bilinear".
// Rules are ';'-separated lists of ','-separated key=value items:
//   target  init | end | mask | control | ref | ip-adapter | id | control-frame   (required)
//   index   n >= 0 (only for ref, id and control-frame)
//   width, height (both or neither), mode auto|none|stretch|crop|crop-resize|fit-pad,
//   anchor center|top|bottom|left|right, filter auto|nearest|nearest-exact|bilinear|bicubic|lanczos,
//   antialias auto|true|false, pad_color #rrggbb[aa], canny true|false.
// Later rules override earlier ones and indexed rules override unindexed ones. Without rules the
// initial, mask and control pictures are cropped to the requested aspect ratio and resized.
// Every failure is logged as "image preprocessing: <reason>" and reported by a false or empty result;
// nothing throws on bad input. After prepare_inputs the request's pictures point into memory owned
// by the preprocessor, which must outlive the generation.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "api/sd_api.h"
#include "core/tensor/tensor.h"
#include "core/tensor/tensor_ops.h"

namespace sd {

enum class ImageTarget : int32_t {
    Init         = 0,
    End          = 1,
    Mask         = 2,
    Control      = 3,
    Ref          = 4,
    IpAdapter    = 5,
    Id           = 6,
    ControlFrame = 7,
};

// The target's rule name ("init", "ip-adapter", ...); "unknown" outside 0..7.
const char* image_target_name(ImageTarget target);

enum class ImageResizeMode : int32_t {
    Auto       = 0,
    None       = 1,
    Stretch    = 2,
    Crop       = 3,
    CropResize = 4,
    FitPad     = 5,
};

// Crop to (crop_x, crop_y, crop_width, crop_height), resample to resize size, place at (pad_x, pad_y)
// on a canvas of the output size.
struct ImageTransform {
    int32_t source_width  = 0;
    int32_t source_height = 0;
    int32_t crop_x        = 0;
    int32_t crop_y        = 0;
    int32_t crop_width    = 0;
    int32_t crop_height   = 0;
    int32_t resize_width  = 0;
    int32_t resize_height = 0;
    int32_t output_width  = 0;
    int32_t output_height = 0;
    int32_t pad_x         = 0;
    int32_t pad_y         = 0;
};

using ImageOptions = std::map<std::string, std::string>;

struct ImagePreprocessRule {
    ImageTarget target = ImageTarget::Init;
    int32_t index      = -1;  // -1: every picture of the target
    ImageOptions options;     // every key but "target" and "index"
};

class ImagePreprocessor {
public:
    explicit ImagePreprocessor(const char* rules_text);
    ~ImagePreprocessor();
    ImagePreprocessor(const ImagePreprocessor&)            = delete;
    ImagePreprocessor& operator=(const ImagePreprocessor&) = delete;

    bool valid() const { return valid_; }
    const std::vector<ImagePreprocessRule>& rules() const { return rules_; }

    // The options that apply to one picture: unindexed rules of the target, then its indexed rules.
    ImageOptions resolve_options(ImageTarget target, int index) const;

    bool validate_inputs(const sd_img_gen_params_t& params) const;
    bool validate_inputs(const sd_vid_gen_params_t& params) const;

    // Chooses and applies the geometry of one picture [w, h, c, 1]; empty after a logged failure.
    Tensor<float> apply_geometry(const Tensor<float>& image, ImageTarget target, int index, int width, int height,
                                 ImageResizeMode default_mode, ops::InterpolateMode default_filter,
                                 ImageTransform* out = nullptr) const;
    // Crops, resamples and pads; empty after a logged failure.
    Tensor<float> apply_transform(const Tensor<float>& image, const ImageOptions& options, ImageTransform transform,
                                  const std::string& label, ops::InterpolateMode default_filter) const;

    Tensor<float> preprocess_input(sd_image_t image, ImageTarget target, int index, int width, int height);
    bool prepare_image(sd_image_t& image, ImageTarget target, int index, int width, int height);
    bool prepare_array(sd_image_t*& array, int count, ImageTarget target, std::vector<sd_image_t>& storage,
                       int width, int height);

    // Prepares every picture of the request in place; once per preprocessor.
    bool prepare_inputs(sd_img_gen_params_t& params, int width, int height);
    bool prepare_inputs(sd_vid_gen_params_t& params, int width, int height);

    // Logs "image preprocessing: <reason>", marks the preprocessor invalid and returns false.
    bool fail(const std::string& reason) const;

private:
    bool parse_rule(const std::string& text);

    std::vector<ImagePreprocessRule> rules_;
    mutable bool valid_        = true;
    ImageTransform init_transform_;
    bool init_transform_known_ = false;
    bool prepared_             = false;
    std::vector<sd_image_t> owned_;
    std::vector<sd_image_t> ref_images_;
    std::vector<sd_image_t> id_images_;
    std::vector<sd_image_t> control_frames_;
};

}  // namespace sd
