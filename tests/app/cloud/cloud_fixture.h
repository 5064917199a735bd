// The cloud tests' shell: the shell fixture with a fake secret store, the real HTTP client and the
// loopback imitation of the providers (started per test when asked for).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include <set>

#include <stb/stb_image_write.h>

#include "cloud/aix.h"
#include "cloud/bfl.h"
#include "cloud/gemini.h"
#include "platform/fake/fake_http.h"
#include "shell/base/base64.h"
#include "shell_fixture.h"

// posix_spawn takes the child's environment as an argument; handing over this one lets the Python
// peer inherit the test process's variables.
extern char** environ;

namespace cloud_test {

// The Python peer on 127.0.0.1, answering the scenario's answers and recording every request.
class Providers {
public:
    // Returns once the peer has printed its port as the first line of its output, which is
    // redirected to a file. 500 tries 10 ms apart allow about five seconds; after that, or when
    // the spawn fails, port stays 0.
    Providers(const std::filesystem::path& dir, const talvora::Dict& scenario) : dir_(dir) {
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "scenario.json") << scenario.dump();
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        const std::string portFile = (dir / "port").string();
        // Descriptor 1 is the child's standard output, so what the script prints lands in the port
        // file. O_TRUNC empties a file left by an earlier peer in the same directory, whose port
        // would otherwise be read.
        posix_spawn_file_actions_addopen(&fa, 1, portFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::string script = FAKE_PROVIDERS, sc = (dir / "scenario.json").string(), rec = (dir / "record.jsonl").string();
        // The argument list has to end in a null pointer. The casts point into the strings above,
        // which must outlive the spawn call.
        std::vector<char*> argv = {const_cast<char*>("/usr/bin/python3"), const_cast<char*>(script.c_str()),
                                   const_cast<char*>(sc.c_str()), const_cast<char*>(rec.c_str()), nullptr};
        // The wait loop and the destructor both test pid_ > 0. A kill with -1 would signal every
        // process the user may signal.
        if (posix_spawn(&pid_, "/usr/bin/python3", &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        for (int i = 0; i < 500 && pid_ > 0; ++i) {
            // Opened afresh on each round, so a file that was still empty the last time is read
            // again from its start.
            std::ifstream in(portFile);
            std::string line;
            if (std::getline(in, line) && !line.empty() && line.back() != '\r') {
                port = std::stoi(line);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // The wait after SIGTERM reaps the child; without it a zombie would stay behind and the peer
    // could still be running when the next one starts.
    ~Providers() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
    // The recorded requests, in arrival order.
    std::vector<talvora::Dict> requests() const {
        // Reads the record anew on each call, so a test can poll it while the peer is serving.
        // Without a file the result is empty.
        std::vector<talvora::Dict> out;
        std::ifstream in(dir_ / "record.jsonl");
        for (std::string line; std::getline(in, line);) out.push_back(talvora::parse_json(line));
        return out;
    }
    int port = 0;

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
};

// A loopback port with nothing listening.
inline int closedPort() {
    // Port 0 in the bound address lets the kernel pick a free port, and getsockname reads the
    // choice back before the socket is closed.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
}

// A plain gray picture: v fills all three channels, so a 4 by 4 picture takes 48 bytes before
// encoding.
inline std::string pictureOf(int w, int h, unsigned char v, bool jpeg) {
    std::string out;
    std::vector<unsigned char> px(size_t(w) * size_t(h) * 3, v);
    // stb takes a C function pointer, which only a lambda without captures converts to; the target
    // string therefore travels as ctx. Appending allows for output that arrives in several chunks.
    auto write = [](void* ctx, void* data, int size) {
        static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), size);
    };
    if (jpeg)
        stbi_write_jpg_to_func(write, &out, w, h, 3, px.data(), 90);
    else
        stbi_write_png_to_func(write, &out, w, h, 3, px.data(), w * 3);
    return out;
}
inline std::string pngOf(int w, int h, unsigned char v) { return pictureOf(w, h, v, false); }
inline std::string jpegOf(int w, int h, unsigned char v) { return pictureOf(w, h, v, true); }

// Comparing sets lets a test demand exactly these keys in whatever order they were written.
inline std::set<std::string> keysOf(const talvora::Dict& obj) {
    std::set<std::string> out;
    for (const auto& [k, v] : obj.items()) out.insert(k);
    return out;
}

// The JSON body of a recorded request.
inline talvora::Dict bodyOf(const talvora::Dict& request) {
    return talvora::parse_json(talvora::base64Decode(request["body"].get<std::string>()).value_or(""));
}

// The provider modules keep keys, service, timeouts, clock and stop hook in static state that
// outlives a test. TearDown puts these back, so that one test's settings do not reach the next.
class Cloud : public shell_test::Shell {
protected:
    void SetUp() override {
        Shell::SetUp();
        talvora::Ext::provide(talvora::Ext::AIX, talvora::AIX::handlers());
        talvora::Ext::provide(talvora::Ext::BFL, talvora::BFL::handlers());
        talvora::AIX::otherStops() = talvora::BFL::stop;
        talvora::Gemini::install();
    }
    void TearDown() override {
        // The order matters: cancel, let the running counts fall to zero, then move the virtual
        // clock ten minutes so that delayed tasks come due here, before the settings and the base
        // fixture are taken down.
        talvora::Gemini::cancel();
        talvora::AIX::cancel(std::nullopt);
        queue.run_until([] { return talvora::AIX::running() == 0 && talvora::Gemini::running() == 0; },
                        std::chrono::milliseconds(2000));
        queue.advance(std::chrono::minutes(10));
        talvora::AIX::otherStops() = nullptr;
        talvora::AIX::clock() = nullptr;
        talvora::Gemini::timeouts() = {};
        talvora::Gemini::devKey().reset();
        talvora::Gemini::devService() = "gemini";
        talvora::BFL::devKey().reset();
        Shell::TearDown();
    }
    // Pumps the main queue until `done`, moving its virtual clock along with real time.
    bool pump(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        auto last = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < deadline) {
            // Short rounds of at most 5 ms keep the virtual clock close to real time. If it stood
            // still, a retry waiting as a delayed task would never come due.
            if (queue.run_until(done, std::chrono::milliseconds(5))) return true;
            const auto now = std::chrono::steady_clock::now();
            queue.advance(std::chrono::duration_cast<std::chrono::milliseconds>(now - last));
            last = now;
        }
        // Asked once more because the last advance may have run the very task that was awaited.
        return done();
    }
    // Posts a command and pumps (in real time) until its one reply arrives.
    talvora::Dict command(const std::shared_ptr<talvora::Editor>& e, const talvora::Dict& request,
                          const std::function<void()>& meanwhile = nullptr) {
        // Shared with the callback, so a reply that comes after this method has returned still has
        // somewhere to go.
        auto got = std::make_shared<std::vector<std::string>>();
        page(e).post(request.dump(), [got](std::string text) { got->push_back(std::move(text)); });
        if (meanwhile) meanwhile();
        pump([&] { return !got->empty(); });
        pump([] { return false; }, std::chrono::milliseconds(50));
        EXPECT_EQ(got->size(), 1u) << request.dump();
        return got->empty() ? talvora::Dict() : talvora::parse_json((*got)[0]);
    }
    // Sends a command and pumps the main queue until its one reply arrives.
    talvora::Dict run(const std::shared_ptr<talvora::Editor>& e, const talvora::Dict& request,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(20000)) {
        std::vector<std::string> got;
        page(e).post(request.dump(), [&got](std::string text) { got.push_back(std::move(text)); });
        // The virtual clock stays put here, unlike in command(), so this suits commands that
        // finish without a delayed step.
        queue.run_until([&] { return !got.empty(); }, timeout);
        // Any second reply would have been posted by now.
        queue.run_until([] { return false; }, std::chrono::milliseconds(50));
        EXPECT_EQ(got.size(), 1u) << request.dump();
        return got.empty() ? talvora::Dict() : talvora::parse_json(got[0]);
    }
    talvora::platform::FakeSecretStore secrets;
};

}  // namespace cloud_test
