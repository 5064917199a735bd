// Open Folder on a folder of 100,000 pictures: the listing holds the first 5,000 in the order shown
// ("img0" first), says there are more, and its memory stays bounded by the cap, not by the folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "services/files/pictures.h"
#include "support/peak_memory.h"
#include "support/temp_dir.h"

using namespace talvora;

TEST(BigFolder, AHundredThousandPicturesListTheFirstFiveThousandInOrder) {
    const auto dir = sd_test::temp_dir("big-folder");
    const size_t n = 100000;
    // Made last to first, so that the walk of most file systems meets "img0" late.
    for (size_t i = n; i-- > 0;) {
        const std::string p = (dir / ("img" + std::to_string(i) + ".png")).string();
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << p;
        ::close(fd);
    }
    sd_test::reset_peak();
    const double before = sd_test::peak_tree_mb();
    const auto start = std::chrono::steady_clock::now();
    const Dict r = FileX::list({{"dir", dir.string()}});
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const double peak = sd_test::peak_tree_mb();
    std::printf("100,000 pictures listed in %lld ms, peak %.0f MB (%.0f MB before)\n",
                static_cast<long long>(ms.count()), peak, before);
    ASSERT_EQ(r.at("ok"), true);
    ASSERT_EQ(r.at("files").size(), FileX::kListCap);
    EXPECT_EQ(r.at("more"), true);
    for (size_t i = 0; i < FileX::kListCap; ++i)
        ASSERT_EQ(r.at("files")[i].at("name"), "img" + std::to_string(i) + ".png") << i;
    EXPECT_LT(peak - before, 64.0);
}
