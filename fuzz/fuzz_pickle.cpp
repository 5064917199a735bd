// The restricted pickle machine and the pickle-walking helpers, in memory.
#include "fuzz_input_file.h"
#include "model_io/torch_pickle.h"

// Runs four pickle entry points over the same bytes and discards their results; only
// skip_pickle_object is checked, and a success reporting more bytes consumed than the input holds
// traps the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_logs();
    std::vector<TensorStorage> out;
    std::unordered_map<std::string, uint64_t> storage_nbytes;
    std::string err;
    parse_torch_state_dict_pickle(data, size, out, storage_nbytes, &err);
    size_t consumed = 0;
    if (skip_pickle_object(data, size, &consumed) && consumed > size) __builtin_trap();
    pickle_object_is_torch_magic_number(data, size);
    uint32_t v;
    parse_pickle_uint32_object(data, size, &v);
    return 0;
}
