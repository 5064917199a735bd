#include <thread>

#include "documents/colour/arguments.h"
#include "documents/colour/colour.h"
#include "shell/base/base64.h"

namespace talvora::ColorX {

namespace {

// One work item off the main thread; it replies from there.
void offMain(std::function<Dict()> work, Reply reply) {
    std::thread([work = std::move(work), reply = std::move(reply)] { reply(work()); }).detach();
}

}  // namespace

Dict icc(const Dict& args, const std::optional<std::string>& screen) {
    const Profile p = profile(Args::text(args, "id", "srgb"), screen);
    const auto data = bytes(p);
    if (!data) return fail(kBadProfile);
    return Dict{{"ok", true}, {"icc", base64Encode(*data)}, {"name", description(p)}, {"space", space(p)}};
}

const HandlerTable& handlers() {
    static const HandlerTable table = {
        {"color.profiles",
         [](const Dict&, Reply reply, Editor&) {
             // The screen's name is read here, on the main thread.
             const std::string screen = description(fromBytes(screenICC().value_or(std::string())));
             offMain(
                 [screen] {
                     Dict d = profiles();
                     d["screen"] = screen;
                     return d;
                 },
                 std::move(reply));
         }},
        {"color.icc", [](const Dict& args, Reply reply, Editor&) { reply(icc(args, screenICC())); }},
        {"color.convert",
         [](const Dict& args, Reply reply, Editor&) {
             offMain([args, screen = screenICC()] { return convert(args, screen); }, std::move(reply));
         }},
        {"color.encodeCMYK",
         [](const Dict& args, Reply reply, Editor&) {
             offMain([args, screen = screenICC()] { return encodeCMYK(args, screen); }, std::move(reply));
         }},
    };
    return table;
}

const HandlerTable& cvHandlers() {
    static const HandlerTable table;
    return table;
}

}  // namespace talvora::ColorX
