#include "shell/job.h"

namespace talvora {

Dict Job::web() const {
    Dict d{{"ok", true}, {"mode", mode}, {"name", name}, {"tool", tool}, {"basis", basis}};
    if (!image.empty() || imageURL) {
        d["image"] = "drelm://app/job/image";
        if (!mime.empty()) d["mime"] = mime;
    }
    if (px.w > 0 && px.h > 0) {
        d["w"] = px.w;
        d["h"] = px.h;
    }
    if (ppi > 0) d["ppi"] = ppi;
    Dict inf = Dict::object();
    for (const auto& [k, v] : info) inf[k] = v;
    d["info"] = inf;
    if (then) d["then"] = *then;
    if (projectID) {
        d["project"] = *projectID;
        d["projectBase"] = "drelm://app/project/";
    }
    if (!psdFiles.empty()) {
        Dict layers = Dict::array();
        for (const auto& [file, bytes] : psdFiles) layers.push_back("drelm://app/psd/" + file);
        d["layers"] = layers;
    }
    return d;
}

}  // namespace talvora
