// Reads the golden-value files under tests/data/sampling: one record per line,
// "<name> <count> <values...>".
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

inline std::map<std::string, std::vector<double>> load_golden_file(const std::string& file) {
    std::map<std::string, std::vector<double>> records;
    std::ifstream in(std::string(SD_TEST_DATA_DIR) + "/sampling/" + file);
    EXPECT_TRUE(in.good()) << "missing golden file " << file;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string name;
        size_t count = 0;
        if (!(ls >> name >> count)) continue;
        std::vector<double> values(count);
        for (auto& v : values) ls >> v;
        records[name] = std::move(values);
    }
    return records;
}
