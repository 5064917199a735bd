// Reads golden-value files: one record per line, "<name> <count> <values...>".
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Every "<name> <count> <values...>" record of `path` (below tests/data); a missing file fails the
// calling test.
template <typename T = double>
std::map<std::string, std::vector<T>> load_golden_records(const std::string& path) {
    std::map<std::string, std::vector<T>> records;
    std::ifstream in(std::string(SD_TEST_DATA_DIR) + "/" + path);
    EXPECT_TRUE(in.good()) << "missing golden file " << path;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string name;
        size_t count = 0;
        if (!(ls >> name >> count)) continue;
        std::vector<T> values(count);
        for (auto& v : values) ls >> v;
        records[name] = std::move(values);
    }
    return records;
}

// The record `name` of a loaded table; a missing one fails the calling test and gives no values.
template <typename T>
const std::vector<T>& golden_record(const std::map<std::string, std::vector<T>>& table, const std::string& name) {
    auto it = table.find(name);
    if (it == table.end()) {
        ADD_FAILURE() << "no golden " << name;
        static const std::vector<T> empty;
        return empty;
    }
    return it->second;
}

// The golden files of the samplers and schedules, under tests/data/sampling.
inline std::map<std::string, std::vector<double>> load_golden_file(const std::string& file) {
    return load_golden_records<double>("sampling/" + file);
}
