// tarvex with its window, as real processes: a normal start on a display shows the window, a
// start by COM keeps it hidden, no display means no window, and a second start brings the
// running window to the front. The display is Qt's offscreen platform. The program reports
// its window on standard error ("tarvex: main window shown" and the like).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using tx::test::ChildProcess;

constexpr const char* kShown = "tarvex: main window shown";
constexpr const char* kHidden = "tarvex: started by COM; main window hidden";
constexpr const char* kActivated = "tarvex: main window brought to the front by a second start";
constexpr const char* kNoDisplay = "tarvex: no display";

class WindowProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* bin = std::getenv("TX_BUILD_BIN");
        ASSERT_NE(bin, nullptr);
        // The build's own bin/ has the Protocol and PlugIns folders beside the program.
        program = std::string(bin) + "/tarvex";
        chmod(runDir.path().c_str(), 0700);
    }

    // The environment of a start: private registry hives (inherited from TempRegistry) and
    // runtime folder, and the display as given.
    Strings Env(bool display) const {
        Strings env = {"XDG_RUNTIME_DIR=" + runDir.path(), "DISPLAY=", "WAYLAND_DISPLAY="};
        env.push_back(display ? "QT_QPA_PLATFORM=offscreen" : "QT_QPA_PLATFORM=");
        return env;
    }

    // Collects the child's output until `text` appears or `bound` passes.
    static bool WaitFor(ChildProcess& child, const std::string& text,
                        std::chrono::milliseconds bound = 30s) {
        auto until = std::chrono::steady_clock::now() + bound;
        while (child.output().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() >= until || child.wait(50ms).has_value())
                return child.output().find(text) != std::string::npos;
        }
        return true;
    }

    // Ends a child that runs on by SIGTERM, which exits in order.
    static void Terminate(ChildProcess& child) {
        ASSERT_FALSE(child.wait(0ms).has_value()) << child.output();
        ::kill(child.pid(), SIGTERM);
        EXPECT_EQ(child.wait(30s), 0) << child.output();
    }

    tx::test::TempRegistry registry;
    tx::test::TempDir runDir;
    std::string program;
    std::string project = TX_DEMO_PROJECT;
};

TEST_F(WindowProgramTest, NormalStartShowsTheWindowAndComStartKeepsItHidden) {
    {
        ChildProcess server({program, project}, Env(true));
        ASSERT_TRUE(WaitFor(server, kShown)) << server.output();
        EXPECT_FALSE(server.wait(300ms).has_value()) << server.output();
        Terminate(server);
    }
    // Started by COM, the window stays hidden; with no client connecting, the instance closes
    // by itself through the window's event loop, without asking.
    ChildProcess com({program, "-Embedding", project}, Env(true));
    ASSERT_TRUE(WaitFor(com, kHidden)) << com.output();
    EXPECT_EQ(com.wait(60s), 0) << com.output();
    EXPECT_EQ(com.output().find(kShown), std::string::npos) << com.output();
}

TEST_F(WindowProgramTest, MonitorSwitchStartsTheWindowMonitoring) {
    ChildProcess server({program, "-nologo", "-Monitor", project}, Env(true));
    ASSERT_TRUE(WaitFor(server, "tarvex: monitoring on")) << server.output();
    Terminate(server);
}

TEST_F(WindowProgramTest, WithoutADisplayOrWithHeadlessNoWindowIsOpened) {
    ChildProcess plain({program, project}, Env(false));
    ASSERT_TRUE(WaitFor(plain, kNoDisplay)) << plain.output();
    EXPECT_FALSE(plain.wait(500ms).has_value()) << plain.output();
    Terminate(plain);
    EXPECT_EQ(plain.output().find(kShown), std::string::npos) << plain.output();

    // -Headless on a display: no window, and no note either.
    ChildProcess headless({program, "-Headless", project}, Env(true));
    std::string socket = runDir.file("Tarvex.DA.1.sock");
    for (int i = 0; i < 400 && !std::filesystem::exists(socket); ++i)
        ASSERT_FALSE(headless.wait(50ms).has_value()) << headless.output();
    EXPECT_FALSE(headless.wait(500ms).has_value()) << headless.output();
    Terminate(headless);
    EXPECT_EQ(headless.output().find("main window"), std::string::npos) << headless.output();
    EXPECT_EQ(headless.output().find(kNoDisplay), std::string::npos) << headless.output();
}

TEST_F(WindowProgramTest, SecondStartBringsTheRunningWindowToTheFront) {
    ChildProcess first({program, project}, Env(true));
    ASSERT_TRUE(WaitFor(first, kShown)) << first.output();

    // The second start hands over and ends at once, without a window of its own.
    auto second = tx::test::RunChild({program}, 30s, Env(true));
    EXPECT_EQ(second.exitCode, 0) << second.output;
    EXPECT_EQ(second.output.find("main window"), std::string::npos) << second.output;
    EXPECT_TRUE(WaitFor(first, kActivated)) << first.output();

    // A second start without a display still reaches the running window.
    auto third = tx::test::RunChild({program}, 30s, Env(false));
    EXPECT_EQ(third.exitCode, 0) << third.output;
    auto pos = first.output().find(kActivated);
    ASSERT_NE(pos, std::string::npos);
    bool twice = false;
    for (int i = 0; i < 400 && !twice; ++i) {
        twice = first.output().find(kActivated, pos + 1) != std::string::npos;
        if (!twice)
            first.wait(50ms);
    }
    EXPECT_TRUE(twice) << first.output();
    Terminate(first);
}

}  // namespace
