// The pictures of Hunyuan Video 1.5 image-to-video as its maker's pipeline prepares them from the
// start picture: for the autoencoder, resized with the Lanczos filter to cover the video's size
// (scale = the larger of the two side ratios, sides rounded half to even) and centre-cropped to it
// exactly; for the SigLIP vision tower, the same cover resize (none when the picture already has
// the video's size) and the crop of the box centred on it with its corners rounded half to even
// (which may keep one column or row more), then bicubic to the tower's square and normalised to
// (x / 255 − 0.5) / 0.5. All resizing is 8-bit as the Python Imaging Library computes it.
#pragma once

#include "api/sd_api.h"
#include "core/tensor/picture_resample.h"
#include "core/tensor/tensor.h"

namespace sd::pipeline {

// The picture's first three channels as planes (a one-channel picture repeated); empty without data.
sd::picture8::Picture8 picture8_of(const sd_image_t& image);

sd::picture8::Picture8 hunyuan_condition_picture(const sd::picture8::Picture8& picture, int width, int height);
sd::picture8::Picture8 hunyuan_vision_picture(const sd::picture8::Picture8& picture, int width, int height);

// [image_size, image_size, 3, 1], normalised for the vision tower.
sd::Tensor<float> hunyuan_vision_pixels(const sd::picture8::Picture8& picture, int width, int height, int image_size);

// [width, height, channels, 1] of byte / 255.
sd::Tensor<float> picture8_tensor(const sd::picture8::Picture8& picture);

}  // namespace sd::pipeline
