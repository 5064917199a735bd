// The assignment grammar shared by the runtime, params and split-mode strings.
#include <gtest/gtest.h>

#include <map>

#include "core/backend/backend_assignment.h"

namespace {

struct AssignmentCase {
    const char* text;
    bool ok;
    const char* error;                   // expected message on failure
    const char* default_value;           // expected default after parsing
    std::map<int, std::string> modules;  // expected module entries (all of them)
};

TEST(BackendAssignment, GrammarTable) {
    const AssignmentCase cases[] = {
        {"", true, "", "", {}},
        {"  , ,  ", true, "", "", {}},
        {"MTL0", true, "", "MTL0", {}},
        {"cpu, vae=MTL0", true, "", "cpu", {{SD_BACKEND_MODULE_VAE, "MTL0"}}},
        {" Text-Encoder = cpu ", true, "", "", {{SD_BACKEND_MODULE_TE, "cpu"}}},
        {"Clip-Vision=cpu", true, "", "", {{SD_BACKEND_MODULE_CLIP_VISION, "cpu"}}},
        {"default=MTL0, *=cpu", true, "", "cpu", {}},
        {"ALL=gpu", true, "", "gpu", {}},
        {"diffusion=MTL0&MTL1", true, "", "", {{SD_BACKEND_MODULE_DIFFUSION, "MTL0&MTL1"}}},
        {"te=b=c", true, "", "", {{SD_BACKEND_MODULE_TE, "b=c"}}},
        {"te=disk,", true, "", "", {{SD_BACKEND_MODULE_TE, "disk"}}},
        {"unet=a, dit=b", true, "", "", {{SD_BACKEND_MODULE_DIFFUSION, "b"}}},
        {"first_stage=x,photo_maker_id=y,audio_encoder=z,yolo=w,hires=v,control=u", true, "", "",
         {{SD_BACKEND_MODULE_VAE, "x"},
          {SD_BACKEND_MODULE_PHOTOMAKER, "y"},
          {SD_BACKEND_MODULE_AUDIO_ENCODER, "z"},
          {SD_BACKEND_MODULE_DETECTOR, "w"},
          {SD_BACKEND_MODULE_UPSCALER, "v"},
          {SD_BACKEND_MODULE_CONTROLNET, "u"}}},
        {"t5xxl=cpu,LLM=MTL0", true, "", "", {{SD_BACKEND_MODULE_TE, "MTL0"}}},
        {"vae=", false, "invalid backend assignment 'vae='", "", {}},
        {"=cpu", false, "invalid backend assignment '=cpu'", "", {}},
        {"vae=   ", false, "invalid backend assignment 'vae='", "", {}},
        {"Foo=cpu", false, "unknown backend module 'Foo'", "", {}},
        {"a=b=c", false, "unknown backend module 'a'", "", {}},
        {"text encoder=cpu", false, "unknown backend module 'text encoder'", "", {}},
        {"te=cpu,Foo=cpu", false, "unknown backend module 'Foo'", "", {{SD_BACKEND_MODULE_TE, "cpu"}}},
    };
    for (const AssignmentCase& c : cases) {
        SDBackendAssignment a;
        a.set_default("stale");
        std::string error = "untouched";
        EXPECT_EQ(sd_parse_backend_assignment(c.text, &a, &error), c.ok) << c.text;
        EXPECT_EQ(error, c.ok ? std::string("untouched") : std::string(c.error)) << c.text;
        EXPECT_EQ(a.default_value(), c.default_value) << c.text;
        ASSERT_EQ(a.module_values().size(), c.modules.size()) << c.text;
        for (const auto& m : c.modules) EXPECT_EQ(a.module_values().at(m.first), m.second) << c.text;
    }
}

TEST(BackendAssignment, GetFallsBackToTheDefaultAndEmptyOutputIsRefused) {
    SDBackendAssignment a;
    EXPECT_TRUE(a.empty());
    ASSERT_TRUE(sd_parse_backend_assignment("cpu, vae=MTL0", &a));
    EXPECT_EQ(a.get(SD_BACKEND_MODULE_DIFFUSION), "cpu");
    EXPECT_EQ(a.get(SD_BACKEND_MODULE_VAE), "MTL0");
    EXPECT_FALSE(a.empty());
    a.set_module(SD_BACKEND_MODULE_TE, "  ");
    EXPECT_EQ(a.get(SD_BACKEND_MODULE_TE), "");  // an empty own value still wins
    std::string error = "kept";
    EXPECT_FALSE(sd_parse_backend_assignment("cpu", nullptr, &error));
    EXPECT_EQ(error, "kept");
}

TEST(BackendAssignment, ModuleNames) {
    const char* names[] = {"diffusion",  "te",       "clip_vision", "vae",          "controlnet",
                           "photomaker", "upscaler", "detector",    "audio_encoder"};
    for (int i = 0; i < 9; ++i) EXPECT_STREQ(sd_backend_module_name(static_cast<SDBackendModule>(i)), names[i]);
    EXPECT_STREQ(sd_backend_module_name(static_cast<SDBackendModule>(9)), "unknown");
    EXPECT_STREQ(sd_backend_module_name(static_cast<SDBackendModule>(-1)), "unknown");
}

}  // namespace
