// ZIP packages for the tests, written by Python's zipfile: each entry a name and its bytes, optionally
// stored as a symbolic link; afterwards the directory's recorded sizes may be overwritten.
#pragma once

#include "platform/process.h"
#include "shell/base/base64.h"
#include "support/temp_dir.h"

#include <nlohmann/json.hpp>

#include <fstream>

namespace office_test {

struct ZipEntry {
    std::string name;
    std::string bytes;
    bool symlink = false;
};

inline const char kZipWriter[] = R"(
import base64, json, struct, sys, zipfile
spec = json.load(sys.stdin)
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for e in spec["entries"]:
        info = zipfile.ZipInfo(e["name"], date_time=(2024, 1, 1, 0, 0, 0))
        info.compress_type = zipfile.ZIP_DEFLATED
        if e["symlink"]:
            info.create_system = 3
            info.external_attr = 0o120777 << 16
        z.writestr(info, base64.b64decode(e["b64"]))
size = spec.get("claimed_size")
if size is not None:
    data = bytearray(open(sys.argv[1], "rb").read())
    at = data.find(b"PK\x01\x02")
    while at >= 0:
        struct.pack_into("<I", data, at + 24, size)
        at = data.find(b"PK\x01\x02", at + 4)
    at = data.find(b"PK\x03\x04")
    while at >= 0:
        struct.pack_into("<I", data, at + 22, size)
        at = data.find(b"PK\x03\x04", at + 4)
    open(sys.argv[1], "wb").write(data)
)";

// The package's bytes; `claimed_size` replaces every entry's recorded unpacked size.
inline std::string zip_of(const std::vector<ZipEntry>& entries, std::optional<uint32_t> claimed_size = std::nullopt) {
    static int count = 0;
    const auto dir = sd_test::temp_dir("zips");
    std::filesystem::create_directories(dir);
    const auto out = dir / ("p" + std::to_string(++count) + ".zip");
    nlohmann::json spec;
    spec["entries"] = nlohmann::json::array();
    for (const auto& e : entries)
        spec["entries"].push_back({{"name", e.name}, {"b64", talvora::base64Encode(e.bytes)}, {"symlink", e.symlink}});
    if (claimed_size) spec["claimed_size"] = *claimed_size;
    auto p = talvora::platform::spawn_process("/usr/bin/python3", {"-c", kZipWriter, out.string()}, {});
    p->write(spec.dump());
    p->close_input();
    p->wait_exit();
    EXPECT_EQ(p->exit_status(), 0) << "the zip writer failed";
    return sd_test::file_bytes(out);
}

}  // namespace office_test
