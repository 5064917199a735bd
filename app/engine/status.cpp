#include "engine/status.h"

#include "engine/downloads.h"
#include "engine/driver.h"
#include "platform/machine.h"
#include "platform/process.h"

namespace talvora::Gen {

Dict packStatus(const Pack& p) {
    Dict s = Dict::object();
    const fs::path d = p.dir();
    const bool installed = complete(d);
    s["installed"] = installed;
    s["onUSB"] = complete(p.usb());
    const bool offered = ModelDL::has(p.key);
    s["canDownload"] = offered;
    // the manifest as read, and the model's own picture size when it tells one
    const auto model = [&s](const Dict& m) {
        s["model"] = m;
        if (const auto n = nativeSize(m)) s[kNativeSizeMember] = Dict::array({n->w, n->h});
    };
    if (const auto m = manifest(installed ? d : p.usb())) {
        model(*m);
        int64_t bytes = 0;
        for (const auto& f : files(*m)) bytes += f.bytes;
        s["bytes"] = bytes;
    } else if (offered) {
        s["bytes"] = ModelDL::total(p.key);
        if (const auto shipped = manifest(ModelDL::res() / p.home().filename())) model(*shipped);
    }
    if (!installed && offered) s["toFetch"] = ModelDL::toFetch(p.key, p.home());
    return s;
}

Dict engineStatus(const Driver& drv) {
    tidy();
    Dict s = Dict::object();
    s["ok"] = true;
    s["engine"] = platform::is_executable(drv.options().engine);
    const bool readyKey = drv.hasProcess() && drv.ready() && drv.loadedKey().has_value();
    s["loaded"] = readyKey && *drv.loadedKey() == "draw";
    s["loadedKey"] = readyKey ? *drv.loadedKey() : std::string();
    s["arm64"] = platform::machine().can_draw();
    s["up"] = packStatus(up);
    s["sel"] = packStatus(sel);
    s["sdxl"] = packStatus(sdxl);
    s["zimage"] = packStatus(zimage);
    s["cuthr"] = packStatus(cuthr);
    s["cut"] = packStatus(cut);
    const Dict drawing = packStatus(draw);
    for (const auto& [k, v] : drawing.items()) s[k] = v;
    return s;
}

}  // namespace talvora::Gen
