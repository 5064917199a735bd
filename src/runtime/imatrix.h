// The importance-matrix collector: while installed as the tensor library's evaluation callback it
// adds, for every weight matrix of the networks, the squares of the activations entering each of
// its matrix products, per input channel (per expert and input channel for expert-indexed
// products). The table is saved to and loaded from a small binary file (loading adds files up) and
// read by the model loader to weight the error of quantised conversions.
// File: int32 entry count; per entry int32 name length, the name, int32 call count, int32 value
// count N, N float32 values (mean square per element times the call count); int32 trailer 0.
// Failures: a node whose entry has another size, whose sum turns non-finite or whose expert ids are
// out of range is left out with an error line (the engine keeps running); a load that fails leaves
// the table as it was; a save writes beside the target and moves the file into place, so a failed
// save keeps the old file. One process-wide collector; collection holds its lock, load and save
// must not run while collecting.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ggml.h"

class IMatrixCollector {
public:
    struct Entry {
        std::vector<float> values;   // sums of squared activations
        std::vector<int32_t> counts;  // activations added per element
        int32_t ncall = 0;
    };

    // The evaluation callback: ask = true asks whether the node's data is wanted.
    bool collect_imatrix(ggml_tensor* t, bool ask, void* user_data);
    bool load_imatrix(const char* path);
    // With suffix > 0 the path gets ".at_<suffix>" appended. False when the file cannot be written.
    bool save_imatrix(std::string path, int suffix) const;

    // The stored sums of a weight, as the model loader takes them.
    bool lookup(const std::string& name, std::vector<float>* values) const;
    const std::unordered_map<std::string, Entry>& table() const { return stats_; }
    void clear();

    // The weight name of a graph tensor: the text between the first two '#' when it holds one.
    static std::string weight_name(const char* tensor_name);

private:
    std::unordered_map<std::string, Entry> stats_;
    mutable std::mutex mutex_;
    int32_t trailer_ = 0;
    std::vector<float> src1_data_;
    std::vector<char> ids_;
};

IMatrixCollector& get_imatrix_collector();
void enable_imatrix_collection();
void disable_imatrix_collection();
bool load_imatrix(const char* path);
bool save_imatrix(const char* path);
// For the model loader's importance lookup.
bool imatrix_importance_values(const std::string& name, std::vector<float>* values);
