#include "shell/cloud_commands.h"

#include "shell/base/base64.h"
#include "shell/bridge.h"
#include "shell/img.h"

namespace talvora::CloudCommands {

namespace {

size_t characters(const std::string& utf8) {
    size_t n = 0;
    for (unsigned char c : utf8) n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace

Dict clip(const platform::Pasteboard& board) {
    Dict out{{"ok", true}, {"n", board.change_count}};
    if (board.text && characters(*board.text) <= kClipTextLimit) {
        out["text"] = *board.text;
        return out;
    }
    for (const auto* data : {&board.png, &board.tiff, &board.jpeg}) {
        if (!*data) continue;
        const auto picture = Img::cg(**data);
        if (!picture) continue;
        if (uint64_t(picture->w) * uint64_t(picture->h) > kClipPixelLimit) break;
        if (const auto png = Img::png(*picture)) out["png"] = base64Encode(*png);
        break;
    }
    return out;
}

std::function<void()>& cloudCancel() {
    static std::function<void()> stop;
    return stop;
}

void install() {
    Bridge::define("nb.clip", [](Editor&, const Dict&, const Reply& reply) {
        platform::desktop().read_pasteboard([reply](platform::Pasteboard board) { reply(clip(board)); });
    });
}

}  // namespace talvora::CloudCommands
