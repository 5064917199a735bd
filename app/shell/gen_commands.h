// The page's commands for the local drawing engine, the model packs and the inpainting model file:
// engine status, warm-up, drawing, freeing, cancelling, prompt translation, pack preparation and
// location, and the inpainting model's checks, copies and download.
//
// The commands run on the main thread and hand slow work to a background thread (copies, downloads),
// to the driver's queue (status) or to the driver itself (drawing); each sends exactly one reply.
#pragma once

#include <string>

namespace talvora {

class AppDelegate;

namespace GenCommands {

// Progress events for copies and downloads: a fraction is sent when it reaches 1 or exceeds the last
// one sent by at least `step`.
class Throttle {
public:
    explicit Throttle(double step) : step_(step) {}
    bool pass(double p) {
        if (p >= 1 || p >= last_ + step_) {
            last_ = p;
            return true;
        }
        return false;
    }

private:
    double step_;
    double last_ = -1;
};

inline constexpr double kPackDownloadStep = 0.002;
inline constexpr double kCopyStep = 0.004;  // pack installs from a folder and the inpainting model download

inline constexpr const char* kNotTheModel = "That is not the TALVORA AI model (lama_fp32.onnx, 208 MB).";

// The removable disk's volume name shown in messages.
std::string volumeName();

// Defines the commands and hooks the driver's stop and the models folder's tidy-up into the delegate.
void install(AppDelegate& delegate);

}  // namespace GenCommands

}  // namespace talvora
