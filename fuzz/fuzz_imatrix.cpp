// Importance-matrix files: loading either refuses the file, leaving the collector as it was, or
// adds it up; a loaded table saves again. No crash, hang or huge allocation.
#include "core/base/log.h"
#include "fuzz_input_file.h"
#include "runtime/imatrix.h"

static void quiet_sd(sd_log_level_t, const char*, void*) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_logs();
    set_log_callback(quiet_sd, nullptr);
    const std::string& path = fuzz_write_input(data, size, ".imatrix");
    IMatrixCollector collector;
    if (collector.load_imatrix(path.c_str())) {
        collector.load_imatrix(path.c_str());
        collector.save_imatrix(path + ".out", -1);
    }
    return 0;
}
