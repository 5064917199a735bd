// The connector's page commands "connector.info" and "connector.install", and the package on this system.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app/shell/connector/fake_page_host.h"
#include "platform/fake/fake_main_queue.h"
#include "shell/base/globals.h"
#include "shell/base/log.h"
#include "shell/connector/connector.h"
#include "shell/connector/desktop.h"
#include "support/temp_dir.h"

namespace talvora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Stands in for the system's desktop. The test sets package_path, assistant and open_error
// beforehand, and opened_with and revealed record which way the handler took.
class FakeDesktop : public ConnectorDesktop {
public:
    std::optional<fs::path> package() override { return package_path; }
    bool has_assistant() override { return assistant; }
    // Calls done before it returns, so the outcome is known within the handler's own call. An
    // empty open_error means the file was opened.
    void open_with_assistant(const fs::path& p, std::function<void(std::optional<std::string>)> done) override {
        opened_with = p;
        done(open_error);
    }
    void reveal(const fs::path& p) override { revealed = p; }

    std::optional<fs::path> package_path;
    bool assistant = false;
    std::optional<std::string> open_error;
    std::optional<fs::path> opened_with, revealed;
};

class ConnectorCommands : public ::testing::Test {
protected:
    // The installed pointers outlast a single test, while desktop dies with the fixture. Clearing
    // them here keeps the next test from reaching a destroyed object.
    void TearDown() override { ConnectorX::install(nullptr, nullptr); }

    // Looks the command up in the real table, calls its handler and drains the main queue, so a
    // reply posted there arrives before the count is checked. The extra "ignored" key shows that
    // unknown fields do no harm.
    Dict run(const std::string& command) {
        const auto& table = ConnectorX::handlers();
        const auto it = table.find(command);
        EXPECT_NE(it, table.end()) << command;
        Dict got;
        int replies = 0;
        it->second(Dict{{"cmd", command}, {"ignored", 1}}, [&](const Dict& d) {
            got = d;
            ++replies;
        }, nullptr);
        main.run_pending();
        EXPECT_EQ(replies, 1) << command;
        return got;
    }

    platform::FakeMainQueue main;
    test::FakeHost host;
    FakeDesktop desktop;
};

TEST_F(ConnectorCommands, TableHoldsTheTwoCommands) {
    EXPECT_EQ(ConnectorX::handlers().size(), 2u);
    EXPECT_EQ(ConnectorX::PORT, 3927);
    EXPECT_EQ(ConnectorX::MAX, 67108864u);
}

TEST_F(ConnectorCommands, Info) {
    // Nothing is installed yet, so the answer falls back to the fixed port and reports that nobody
    // listens.
    EXPECT_EQ(run("connector.info"), (Dict{{"ok", true}, {"port", 3927}, {"listening", false}}));

    const fs::path home = sd_test::temp_dir("connector-info");
    GlobalsSource s;
    s.home = home.string();
    init_globals(s);
    ConnectorConfig config;
    // Port 0 lets the system pick a free port, so the test does not depend on 3927 being free.
    // running.port() then gives the number really bound.
    config.port = 0;
    Connector running(host, config);
    ASSERT_TRUE(running.start());
    ConnectorX::install(&running, &desktop);
    EXPECT_EQ(run("connector.info"), (Dict{{"ok", true}, {"port", running.port()}, {"listening", true}}));

    // Another program holds the port at start: the connector reports that it is not listening.
    config.port = running.port();
    // running must stay started here, because its hold on the port is what makes this start fail.
    Connector refused(host, config);
    EXPECT_FALSE(refused.start());
    ConnectorX::install(&refused, &desktop);
    EXPECT_EQ(run("connector.info"), (Dict{{"ok", true}, {"port", running.port()}, {"listening", false}}));
    // Both connectors are locals that are gone before TearDown runs, so they are uninstalled here,
    // while they still exist.
    ConnectorX::install(nullptr, nullptr);
    running.stop();
    Log::flush();  // the log queue may still be writing under the home folder
    fs::remove_all(home);
}

TEST_F(ConnectorCommands, Install) {
    struct Case {
        const char* what;
        bool package;
        bool assistant;
        std::optional<std::string> open_error;
        Dict want;
        bool revealed;
    };
    const std::string p = "/opt/talvora/TALVORA Connector.mcpb";
    const std::vector<Case> cases = {
        {"no package", false, true, std::nullopt,
         Dict{{"ok", false}, {"msg", "The connector is not in this copy of TALVORA"}}, false},
        {"no assistant: the package is shown", true, false, std::nullopt,
         Dict{{"ok", true}, {"claude", false}, {"path", p}}, true},
        {"assistant opens it", true, true, std::nullopt, Dict{{"ok", true}, {"claude", true}, {"path", p}}, false},
        {"assistant fails", true, true, std::string("The file is damaged."),
         Dict{{"ok", false}, {"msg", "Claude could not open it: The file is damaged."}}, false},
    };
    for (const auto& c : cases) {
        // A fresh fake for each case wipes the opened_with and revealed left by the case before.
        desktop = FakeDesktop();
        if (c.package) desktop.package_path = p;
        desktop.assistant = c.assistant;
        desktop.open_error = c.open_error;
        ConnectorX::install(nullptr, &desktop);
        EXPECT_EQ(run("connector.install"), c.want) << c.what;
        EXPECT_EQ(desktop.revealed.has_value(), c.revealed) << c.what;
        // The assistant is used only when there is also a package: the first case has an assistant
        // but nothing to open, so nothing may be recorded.
        EXPECT_EQ(desktop.opened_with.has_value(), c.package && c.assistant) << c.what;
    }
    // Without any desktop installed, the package counts as missing.
    ConnectorX::install(nullptr, nullptr);
    EXPECT_EQ(run("connector.install")["msg"], "The connector is not in this copy of TALVORA");
}

TEST(SystemConnectorDesktop, FindsThePackageAndShowsItsFolder) {
    const fs::path dir = sd_test::temp_dir("connector-desktop");
    // The space in the folder's name is deliberate: a command line split at spaces would hand the
    // opener two arguments.
    const fs::path resources = dir / "my resources";
    fs::create_directories(resources);
    const fs::path opener = dir / "opener";
    const fs::path seen = dir / "seen";
    // The script writes its argument count and first argument to a side file and then renames it.
    // The rename makes the whole text appear at once, so the loop below cannot read a half-written
    // file.
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" << seen.string() << ".part'\nmv '"
                          << seen.string() << ".part' '" << seen.string() << "'\n";
    fs::permissions(opener, fs::perms::owner_all);

    SystemConnectorDesktop desktop(resources, opener.string());
    EXPECT_FALSE(desktop.package());
    EXPECT_FALSE(desktop.has_assistant());
    fs::create_directories(resources / "TALVORA Connector.mcpb" / "x");  // a folder is no package
    EXPECT_FALSE(desktop.package());
    // The folder has to go first, since a file of the same name cannot be created while it stands.
    fs::remove_all(resources / "TALVORA Connector.mcpb");
    std::ofstream(resources / "TALVORA Connector.mcpb") << "zip";
    ASSERT_TRUE(desktop.package());
    EXPECT_EQ(*desktop.package(), resources / "TALVORA Connector.mcpb");

    desktop.reveal(*desktop.package());
    // The opener runs as a separate process, so its result is polled for, at most 500 times 10 ms,
    // about 5 seconds.
    for (int i = 0; i < 500 && !fs::exists(seen); ++i) std::this_thread::sleep_for(10ms);
    std::ifstream in(seen);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "1|" + resources.string());  // one argument, spaces kept, no shell

    std::optional<std::string> error;
    // With no assistant present the call must report an error, and do so before it returns, as
    // error is checked on the next line.
    desktop.open_with_assistant(resources, [&](std::optional<std::string> e) { error = e; });
    EXPECT_TRUE(error);
    fs::remove_all(dir);
}

}  // namespace
}  // namespace talvora
