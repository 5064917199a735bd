// tokenizer.json documents: loading either refuses the file with an exception or gives a tokenizer
// that encodes and decodes a few prompts without a crash, a hang or a huge allocation.
#include <exception>

#include "core/base/log.h"
#include "fuzz_input_file.h"
#include "ggml.h"
#include "tokenizers/hf_tokenizer.h"

static void quiet_ggml(enum ggml_log_level, const char*, void*) {}
static void quiet_sd(sd_log_level_t, const char*, void*) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ggml_log_set(quiet_ggml, nullptr);
    set_log_callback(quiet_sd, nullptr);
    const std::string& path = fuzz_write_input(data, size, ".json");
    try {
        HFTokenizer tok(path);
        tok.validate_vocab_size(1 << 20);
        for (const char* prompt : {"a photo of a cat", "  Caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC\t\n", "\xFF\xFE", ""}) {
            std::vector<int32_t> ids;
            std::string err, text;
            if (tok.encode(prompt, ids, {}, &err)) tok.decode(ids, text, &err);
        }
    } catch (const std::exception&) {
        // a refused document
    }
    return 0;
}
