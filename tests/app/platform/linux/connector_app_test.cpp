// The agent connector through the running application: an MCP client starts the connector package's
// server over stdio, lists the tools of the real editor page, calls its status tool, draws from a prompt
// with the real engine and reads the picture back.
#include "connector_window.h"

#include <unistd.h>

#include <cstdio>

#include "platform/linux/gtk_services.h"
#include "shell/agent_connector.h"
#include "shell/base/base64.h"
#include "shell/document_commands.h"
#include "shell/img.h"
#include "shell/connector/connector.h"

using namespace talvora;
namespace fs = std::filesystem;

namespace {

class ConnectorApp : public window_test::RealWindow {
protected:
    fs::path webFolder() const override { return fs::path(SD_SOURCE_DIR) / "app/page"; }
    // The connector's token file goes under the test's own folder.
    void SetUp() override {
        RealWindow::SetUp();
        if (!home.empty()) ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("XDG_RUNTIME_DIR");
        RealWindow::TearDown();
    }

};

TEST_F(ConnectorApp, McpClientListsThePageToolsAndAsksItsStatus) {
    const fs::path package = fs::path(TALVORA_CONNECTOR_PACKAGE).parent_path().parent_path() / "connector-package";
    if (!fs::exists(package / "node_modules")) GTEST_SKIP() << "the connector package was not built";
    const int port = window_test::free_loopback_port();
    ::setenv("TALVORA_CONNECTOR_PORT", std::to_string(port).c_str(), 1);
    AgentConnector::install(*delegate, fs::path(TALVORA_CONNECTOR_PACKAGE).parent_path());
    delegate->hooks.connectorStart();
    ASSERT_TRUE(ConnectorX::current() && ConnectorX::current()->listening());
    window_test::DefaultEngine engine(home, *delegate);
    auto e = Editor::create(nullptr);
    ASSERT_TRUE(waitFor(e, "window.Yusk && Yusk.MCP"));

    // The client runs in its own thread; the page answers on this one.
    const std::string out = window_test::run_pumping(pumpUntil, "node '" + std::string(SD_SOURCE_DIR) + "/tests/app/shell/connector_clients/mcp_client.mjs' '" +
                                           package.string() + "' " + std::to_string(port) + " draw 2>&1",
                                       std::chrono::seconds(300));
    const Dict got = parse_json(out.substr(out.find('{')));
    ASSERT_TRUE(got.is_object()) << out;
    std::set<std::string> tools;
    for (const auto& t : got["tools"]) tools.insert(t.get<std::string>());
    for (const char* need : {"talvora_status", "talvora_list_layers", "talvora_draw_prompt", "talvora_open_file"})
        EXPECT_TRUE(tools.count(need)) << need << " in " << got["tools"];
    const Dict status = parse_json(got["status"]["content"][0]["text"].get<std::string>());
    EXPECT_EQ(status["ok"], true) << got["status"];
    EXPECT_EQ(status["open"], false);

    // A drawing from a prompt, then the picture read back: 64 by 64.
    const Dict drawn = parse_json(got["drawn"]["content"][0]["text"].get<std::string>());
    ASSERT_EQ(drawn["ok"], true) << got["drawn"];
    EXPECT_EQ(drawn["width"], 64);
    EXPECT_EQ(drawn["height"], 64);
    const Dict& image = got["after"]["content"][0];  // the picture comes as image content
    ASSERT_EQ(image.value("type", ""), "image") << got["after"].dump().substr(0, 300);
    const auto png = base64DecodeData(image.value("data", ""));
    ASSERT_TRUE(png) << got["after"].dump().substr(0, 300);
    const auto picture = Img::cg(*png);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->w, 64);
    EXPECT_EQ(picture->h, 64);
}

// Saving through the connector, asked with curl and through the package's MCP server: only with the
// token, only picture types under their own extensions, and never over a file this run did not write.
TEST_F(ConnectorApp, SavesOnlyPicturesAndNeverOverAnotherFile) {
    const fs::path package = fs::path(TALVORA_CONNECTOR_PACKAGE).parent_path().parent_path() / "connector-package";
    if (!fs::exists(package / "node_modules")) GTEST_SKIP() << "the connector package was not built";
    if (::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    platform::GtkServices services(*desktop);
    const int port = window_test::free_loopback_port();
    ::setenv("TALVORA_CONNECTOR_PORT", std::to_string(port).c_str(), 1);
    AgentConnector::install(*delegate, fs::path(TALVORA_CONNECTOR_PACKAGE).parent_path());
    delegate->hooks.connectorStart();
    ASSERT_TRUE(ConnectorX::current() && ConnectorX::current()->listening());
    std::ifstream token_in(home / "run/TALVORA/connector-token");
    std::string token;
    std::getline(token_in, token);
    ASSERT_EQ(token.size(), 64u);

    Bitmap b{8, 8, std::vector<uint8_t>(8 * 8 * 4, 200)};
    const auto png = Img::png(b);
    ASSERT_TRUE(png);
    std::ofstream(home / "pic.png", std::ios::binary) << *png;
    std::ofstream(home / "notes.txt") << "my notes";
    std::ofstream(home / "other.png", std::ios::binary) << *png << "kept";
    auto e = Editor::create(nullptr);
    ASSERT_TRUE(waitFor(e, "window.Yusk && Yusk.MCP"));

    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/talvora/call";
    auto curl = [&](const Dict& body, bool sign = true) {
        const std::string auth = sign ? "-H 'Authorization: Bearer " + token + "' " : "";
        const std::string out = window_test::run_pumping(pumpUntil, "curl -s -H 'Content-Type: application/json' " + auth + "-d '" + body.dump() +
                                               "' " + url, std::chrono::seconds(60));
        return parse_json(out);
    };
    auto save = [&](const fs::path& path, const std::string& format = "png") {
        return curl(Dict{{"name", "talvora_save"}, {"input", Dict{{"path", path.string()}, {"format", format}}}});
    };
    const Dict opened = curl(Dict{{"name", "talvora_open_file"}, {"input", Dict{{"path", (home / "pic.png").string()}}}});
    ASSERT_EQ(opened["open"], true) << opened;

    const Dict unsigned_save = curl(Dict{{"name", "talvora_save"}, {"input", Dict{{"path", (home / "x.png").string()}}}}, false);
    EXPECT_EQ(unsigned_save["ok"], false);
    EXPECT_NE(unsigned_save.value("error", "").find("token"), std::string::npos) << unsigned_save;
    struct Refusal {
        fs::path path;
        std::string format;
        std::string error;
    };
    const std::vector<Refusal> refusals = {
        {home / "notes.txt", "png", std::string(DocumentCommands::kFlatFormatsOffered) + " \u201cnotes.txt\u201d has none of them."},
        {home / "new.txt", "png", std::string(DocumentCommands::kFlatFormatsOffered) + " \u201cnew.txt\u201d has none of them."},
        {home / "pic.png", "png", "\u201cpic.png\u201d already exists in \u201c" + services.display_name(home) +
                                      "\u201d and TALVORA did not write it: choose another name or folder."},
        {home / "other.png", "png", "\u201cother.png\u201d already exists in \u201c" + services.display_name(home) +
                                        "\u201d and TALVORA did not write it: choose another name or folder."},
    };
    for (const auto& r : refusals)
        EXPECT_EQ(save(r.path, r.format), (Dict{{"ok", false}, {"error", r.error}})) << r.path;
    EXPECT_FALSE(fs::exists(home / "new.txt"));
    EXPECT_FALSE(fs::exists(home / "new.png"));
    // A JPEG asked for under a PNG name: the name decides, the file is a PNG.
    EXPECT_EQ(save(home / "asked-jpeg.png", "jpeg")["ok"], true);
    std::ifstream converted(home / "asked-jpeg.png", std::ios::binary);
    std::string magic(8, '\0');
    converted.read(magic.data(), 8);
    EXPECT_EQ(magic, "\x89PNG\r\n\x1a\n");
    EXPECT_FALSE(fs::exists(home / "x.png"));
    std::ifstream notes(home / "notes.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(notes), {}), "my notes");
    EXPECT_EQ(fs::file_size(home / "other.png"), png->size() + 4);

    // A new picture file, and again over the file this run wrote.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(save(home / "new.png")["ok"], true) << i;
    EXPECT_EQ(save(home / "new.jpeg", "jpeg")["ok"], true);
    std::ifstream written(home / "new.png", std::ios::binary);
    std::string head(8, '\0');
    written.read(head.data(), 8);
    EXPECT_EQ(head, "\x89PNG\r\n\x1a\n");

    // The same through the MCP server of the package, which reads the token file.
    const std::string mcp = window_test::run_pumping(pumpUntil, "node '" + std::string(SD_SOURCE_DIR) + "/tests/app/shell/connector_clients/mcp_client.mjs' '" +
                                           package.string() + "' " + std::to_string(port) + " save '" +
                                           (home / "notes.txt").string() + "' '" + (home / "mcp.png").string() + "' 2>&1",
                                       std::chrono::seconds(120));
    const Dict got = parse_json(mcp.substr(std::min(mcp.find('{'), mcp.size())));
    ASSERT_TRUE(got.is_object()) << mcp;
    ASSERT_EQ(got["saved"].size(), 2u) << mcp;
    EXPECT_TRUE(got["saved"][0].value("isError", false));
    EXPECT_EQ(parse_json(got["saved"][0]["content"][0]["text"].get<std::string>())["error"],
              std::string(DocumentCommands::kFlatFormatsOffered) + " \u201cnotes.txt\u201d has none of them.");
    EXPECT_EQ(parse_json(got["saved"][1]["content"][0]["text"].get<std::string>())["ok"], true) << got["saved"][1];
    EXPECT_TRUE(fs::exists(home / "mcp.png"));
}

}  // namespace
