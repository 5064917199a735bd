#include "core/base/cpu_cores.h"

#include <gtest/gtest.h>

namespace {

using namespace sd::system_detail;

TEST(CpuCoresTest, HardwareThreadFallback) {
    EXPECT_EQ(cores_from_hardware_threads(0), 4);
    EXPECT_EQ(cores_from_hardware_threads(1), 1);
    EXPECT_EQ(cores_from_hardware_threads(3), 3);
    EXPECT_EQ(cores_from_hardware_threads(4), 4);
    EXPECT_EQ(cores_from_hardware_threads(5), 2);
    EXPECT_EQ(cores_from_hardware_threads(8), 4);
}

// Two packages, two cores each, two hardware threads per core.
const char* kCpuInfo =
    "processor\t: 0\nphysical id\t: 0\ncore id\t\t: 0\n\n"
    "processor\t: 1\nphysical id\t: 0\ncore id\t\t: 1\n\n"
    "processor\t: 2\nphysical id\t: 1\ncore id\t\t: 0\n\n"
    "processor\t: 3\nphysical id\t: 1\ncore id\t\t: 1\n\n"
    "processor\t: 4\nphysical id\t: 0\ncore id\t\t: 0\n\n"
    "processor\t: 5\nphysical id\t: 0\ncore id\t\t: 1\n\n"
    "processor\t: 6\nphysical id\t: 1\ncore id\t\t: 0\n\n"
    "processor\t: 7\nphysical id\t: 1\ncore id\t\t: 1\n";

TEST(CpuCoresTest, CountsDistinctCoresOfAllowedProcessors) {
    EXPECT_EQ(count_physical_cores(kCpuInfo, {}), 4);
    EXPECT_EQ(count_physical_cores(kCpuInfo, {0, 4}), 1);     // siblings of one core
    EXPECT_EQ(count_physical_cores(kCpuInfo, {0, 1, 2}), 3);  // cores of both packages
    EXPECT_EQ(count_physical_cores(kCpuInfo, {42}), 0);
    // Without core ids (some virtual machines) nothing is counted, so the caller falls back.
    EXPECT_EQ(count_physical_cores("processor\t: 0\nmodel name\t: x\n\nprocessor\t: 1\n", {}), 0);
    EXPECT_EQ(count_physical_cores("", {}), 0);
}

TEST(CpuCoresTest, ParsesCpuLists) {
    EXPECT_EQ(parse_cpu_list("0-3,8,10-11\n"), (std::set<int>{0, 1, 2, 3, 8, 10, 11}));
    EXPECT_EQ(parse_cpu_list("5"), (std::set<int>{5}));
    EXPECT_TRUE(parse_cpu_list("").empty());
    EXPECT_TRUE(parse_cpu_list("3-1").empty());
    EXPECT_TRUE(parse_cpu_list("a-b").empty());
}

TEST(CpuCoresTest, ThisMachineHasCores) {
    int n = sd_get_num_physical_cores();
    EXPECT_GE(n, 1);
    EXPECT_LE(n, 4096);
}

}  // namespace
