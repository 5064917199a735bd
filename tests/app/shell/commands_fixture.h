// The shell with every built-in page command of the window, settings, documents and the clipboard
// defined, fake desktop services and no page menus shown yet.
#pragma once

#include "platform/fake/fake_files.h"
#include "platform/fake/fake_services.h"
#include "shell/app_delegate.h"
#include "shell/document_commands.h"
#include "shell/native_menu.h"
#include "shell/page_commands.h"
#include "shell_fixture.h"

namespace shell_test {

class Commands : public Shell {
protected:
    void SetUp() override {
        Shell::SetUp();
        talvora::PageCommands::install();
        talvora::DocumentCommands::install();
        talvora::NativeMenu::reset();
    }
    void TearDown() override {
        talvora::NativeMenu::reset();
        talvora::DocumentCommands::onSaved() = nullptr;
        Shell::TearDown();
    }

    // Posts a request and pumps until its reply arrives (for replies made on other threads).
    talvora::Dict askAndWait(const std::shared_ptr<talvora::Editor>& e, const talvora::Dict& request) {
        std::optional<std::string> got;
        page(e).post(request.dump(), [&got](std::string text) { got = std::move(text); });
        EXPECT_TRUE(queue.run_until([&] { return got.has_value(); })) << request.dump();
        return got ? talvora::parse_json(*got) : talvora::Dict();
    }

    talvora::platform::FakeServices services;
    talvora::platform::FakeFiles files;
};

}  // namespace shell_test
