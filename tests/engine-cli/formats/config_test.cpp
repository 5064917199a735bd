// The command line and the configuration object: which argument counts, what makes it unusable,
// engine specs with their LoRA tables and defaults, and the engine-wide options.
#include "engine_config.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::optional<EngineConfig> from_args(std::vector<const char*> args) {
    args.insert(args.begin(), "drelm-gen");
    const auto text = config_argument(static_cast<int>(args.size()), args.data());
    return text ? parse_engine_config(*text) : std::nullopt;
}

// A switch counts as an argument of its own, never as the text after a "--config".
TEST(EngineConfig, Switches) {
    const struct {
        std::vector<const char*> args;
        bool finish;
    } cases[] = {
        {{"--finish", "--config", "{}"}, true},
        {{"--config", "{}", "--finish"}, true},
        {{"--config", "--finish"}, false},
        {{"--config", "{}"}, false},
        {{"--finished", "--config", "{}"}, false},
    };
    for (const auto& c : cases) {
        std::vector<const char*> args = c.args;
        args.insert(args.begin(), "drelm-gen");
        EXPECT_EQ(has_flag(static_cast<int>(args.size()), args.data(), "--finish"), c.finish) << args[1];
    }
}

TEST(EngineConfig, CommandLines) {
    const struct {
        std::vector<const char*> args;
        bool usable;
        const char* draw_model;  // when usable
    } cases[] = {
        {{}, false, ""},
        {{"--config"}, false, ""},
        {{"--config", "[]"}, false, ""},
        {{"--config", "not json"}, false, ""},
        {{"--config", "{\"model\":\"a\""}, false, ""},
        {{"--config", "{} trailing"}, false, ""},
        {{"--config", "7"}, false, ""},
        {{"--config", "{}"}, true, ""},
        {{"--verbose", "--config", "{\"model\":\"a\"}", "extra"}, true, "a"},
        {{"--config", "{\"model\":\"a\"}", "--config", "{\"model\":\"b\"}"}, true, "b"},
        {{"--config", "{\"model\":\"a\"}", "--config", "[]"}, false, ""},  // the last one decides
        {{"--config", "{\"model\":\"a\"}", "--config"}, true, "a"},        // a trailing --config has no argument
        {{"x", "y"}, false, ""},
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const char* a : c.args) shown += std::string(a) + " ";
        SCOPED_TRACE(shown);
        const auto config = from_args(c.args);
        ASSERT_EQ(config.has_value(), c.usable);
        if (!c.usable) continue;
        EXPECT_EQ(config->engines.at("draw").model, c.draw_model);
        EXPECT_EQ(config->engines.at("draw").configured(), *c.draw_model != 0);
    }
}

TEST(EngineConfig, EngineSpecs) {
    const auto config = parse_engine_config(R"({
        "model": "/m/top.gguf", "vae": 5, "lora_apply": "at_runtime", "lora_cat": "/l/cat.safetensors",
        "lora_num": 3, "lora_": "/l/empty-name.safetensors", "flow_shift": 3.5, "vae_tiling": true,
        "flash_attn": false, "mmap": "no", "models": {
            "edit": {"diffusion_model": "/m/edit.gguf", "llm": "/m/llm.gguf", "tokenizer": "/m/tokenizer.json",
                     "eager": false, "bf16_products": true},
            "bad": "not an object",
            "empty": {}
        }})");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->engines.size(), 3u);  // draw, edit, empty
    const EngineSpec& draw = config->engines.at("draw");
    EXPECT_EQ(draw.model, "/m/top.gguf");
    EXPECT_EQ(draw.vae, "");  // not a string: absent
    EXPECT_EQ(draw.lora_apply, "at_runtime");
    const std::map<std::string, std::string> loras = {{"lora_", "/l/empty-name.safetensors"},
                                                      {"lora_cat", "/l/cat.safetensors"}};
    EXPECT_EQ(draw.loras, loras);
    EXPECT_EQ(draw.flow_shift, 3.5f);
    EXPECT_TRUE(draw.vae_tiling);
    EXPECT_FALSE(draw.flash_attn);
    EXPECT_TRUE(draw.mmap);  // not a bool: the default
    EXPECT_TRUE(draw.eager);
    EXPECT_FALSE(draw.bf16_products);  // off unless asked for

    const EngineSpec& edit = config->engines.at("edit");
    EXPECT_TRUE(edit.configured());
    EXPECT_EQ(edit.llm, "/m/llm.gguf");
    EXPECT_EQ(edit.tokenizer, "/m/tokenizer.json");
    EXPECT_EQ(draw.tokenizer, "");
    EXPECT_FALSE(edit.eager);
    EXPECT_TRUE(edit.flash_attn);
    EXPECT_TRUE(edit.bf16_products);
    EXPECT_FALSE(config->engines.at("empty").configured());
    EXPECT_EQ(config->engines.count("bad"), 0u);

    // A member of "models" named "draw" replaces the top level.
    const auto replaced = parse_engine_config(R"({"model":"/top","models":{"draw":{"model":"/inner"}}})");
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->engines.at("draw").model, "/inner");
    // "models" that is not an object is ignored.
    const auto ignored = parse_engine_config(R"({"model":"/top","models":"draw"})");
    ASSERT_TRUE(ignored);
    EXPECT_EQ(ignored->engines.size(), 1u);
}

// Members the program does not read are listed once each, whichever specs hold them; every member
// it reads, "lora_" keys of any type and the whole-engine options of the top level included, is not.
TEST(EngineConfig, UnknownMembers) {
    const struct {
        const char* text;
        std::vector<std::string> unknown;
    } cases[] = {
        {R"({"model":"/m","tokenizer":"/t","llm_vision":"/v","lora_x":3,"lora_apply":"auto","verbose":true,
             "threads":2,"upscale_tile":64,"upscale_direct":false,"max_vram":"1G","eager":false})",
         {}},
        {R"({"tokeniser":"/t","models":{"a":{"tokeniser":"/t","steps":4},"b":{"tokeniser":1},"c":"skipped"}})",
         {"steps", "tokeniser"}},
        // The whole-engine options belong to the top level only.
        {R"({"models":{"a":{"model":"/m","verbose":true,"models":{}}}})", {"models", "verbose"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto config = parse_engine_config(c.text);
        ASSERT_TRUE(config);
        EXPECT_EQ(config->unknown_keys, c.unknown);
    }
    EXPECT_EQ(unknown_key_warning("steps"),
              "drelm-gen: warning: the configuration member \"steps\" is not known and is ignored\n");
}

// A true-or-false member that holds anything else is named once in a warning and reads as its
// default, wherever it is; true and false themselves, and members of other kinds, are not named.
TEST(EngineConfig, MembersThatMustBeTrueOrFalse) {
    const struct {
        const char* text;
        std::vector<std::string> mistyped;
        bool bf16_products;  // of "draw"
        bool mmap;           // of "draw"
    } cases[] = {
        {R"({"bf16_products":true,"mmap":false,"vae_tiling":false,"flow_shift":"x","model":7})", {}, true, false},
        {R"({"bf16_products":"true"})", {"bf16_products"}, false, true},
        {R"({"bf16_products":1,"mmap":"no","verbose":null})", {"bf16_products", "mmap", "verbose"}, false, true},
        {R"({"models":{"a":{"bf16_products":[true]},"b":{"bf16_products":{}}}})", {"bf16_products"}, false, true},
        // "verbose" inside an entry is not one of its members: only the unknown-member warning names it.
        {R"({"models":{"a":{"verbose":"yes","eager":0}}})", {"eager"}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto config = parse_engine_config(c.text);
        ASSERT_TRUE(config);
        EXPECT_EQ(config->mistyped_keys, c.mistyped);
        EXPECT_EQ(config->engines.at("draw").bf16_products, c.bf16_products);
        EXPECT_EQ(config->engines.at("draw").mmap, c.mmap);
        for (const auto& [name, entry] : config->engines) {
            if (name != "draw") {
                EXPECT_FALSE(entry.bf16_products) << name;
            }
        }
    }
    EXPECT_EQ(mistyped_key_warning("bf16_products"),
              "drelm-gen: warning: the configuration member \"bf16_products\" is not true or false and is ignored "
              "(its default is used)\n");
}

TEST(EngineConfig, EngineWideOptions) {
    const struct {
        const char* text;
        bool verbose;
        std::optional<int> threads;
        int tile;
        bool direct;
    } cases[] = {
        {"{}", false, std::nullopt, 256, false},
        {R"({"verbose":true,"threads":6,"upscale_tile":128,"upscale_direct":true})", true, 6, 128, true},
        {R"({"threads":3.9})", false, 3, 256, false},
        {R"({"threads":-2})", false, -2, 256, false},
        {R"({"threads":0})", false, 0, 256, false},
        {R"({"threads":"8","verbose":1,"upscale_tile":"big"})", false, std::nullopt, 256, false},
        {R"({"threads":1e30})", false, 2147483647, 256, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto config = parse_engine_config(c.text);
        ASSERT_TRUE(config);
        EXPECT_EQ(config->verbose, c.verbose);
        EXPECT_EQ(config->threads, c.threads);
        EXPECT_EQ(config->upscale_tile, c.tile);
        EXPECT_EQ(config->upscale_direct, c.direct);
    }
}

}  // namespace
