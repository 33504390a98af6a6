// Start-up's neighbours: command line, trace line format, cursor channel, stop generation, the
// event tap and the window-order watch on the simulated desktop.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "macos/command_line.h"
#include "macos/input/runner.h"
#include "macos/input/tap.h"
#include "macos/presence/cursor.h"
#include "macos/thread_name.h"
#include "macos/trace.h"
#include "platform/faults.h"
#include "platform/world.h"

namespace {

namespace cl = macos::command_line;

TEST(CommandLine, Modes) {
  auto server = cl::parse({"--socket", "--odd"});
  ASSERT_TRUE(server);
  EXPECT_EQ(std::get<cl::Server>(*server).socket, "--odd");
  EXPECT_TRUE(std::holds_alternative<cl::KeepAwake>(*cl::parse({"keep-awake"})));
  EXPECT_TRUE(std::holds_alternative<cl::KeepAwakeClear>(*cl::parse({"keep-awake", "--clear"})));
  EXPECT_EQ(cl::parse({"KEEP-AWAKE"}).error().context, cl::USAGE);
}

TEST(Trace, LineFormat) {
  EXPECT_EQ(macos::trace::format_line(0.0, "start"), "morvi-debug      0.000 ms start\n");
  EXPECT_EQ(macos::trace::format_line(1500.0, "x"), "morvi-debug   1500.000 ms x\n");
  EXPECT_EQ(macos::trace::format_line(20000.0, "later"), "morvi-debug  20000.000 ms later\n");
  EXPECT_EQ(macos::trace::format_line(12345678.9, "wide"), "morvi-debug 12345678.900 ms wide\n");
  // Tests run without MORVI_MACOS_DEBUG: both forms write nothing.
  ASSERT_FALSE(macos::trace::enabled());
  macos::trace::line("plain text");
  macos::trace::line("formatted {} {}", 1, "two");
}

TEST(Cursor, ChannelIsBoundedAndEndAndStyleGoUnnamed) {
  using namespace macos::cursor;
  post(std::nullopt, Pulse{});  // before install: dropped
  install();
  install();  // a second install changes nothing
  EXPECT_TRUE(drain().empty());
  {
    auto acting = acting_for("agent-1");
    send(Label{"Click OK"});
    send(End{});
    send(Style{});
  }
  send(Pulse{});
  auto got = drain();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].name, "agent-1");
  EXPECT_FALSE(got[1].name.has_value());
  EXPECT_TRUE(std::holds_alternative<End>(got[1].command));
  EXPECT_FALSE(got[2].name.has_value());
  EXPECT_FALSE(got[3].name.has_value());

  for (int i = 0; i < 300; ++i) post("a", Button{true});
  EXPECT_EQ(drain().size(), CHANNEL_CAPACITY);
}

TEST(Input, StopAdvancesTheGenerationFirstAndReportsABatch) {
  const auto before = macos::input::STOPS.load();
  EXPECT_EQ(macos::input::stop(), (nlohmann::json{{"inFlight", false}}));
  EXPECT_EQ(macos::input::STOPS.load(), before + 1);
  macos::input::BATCH_HELD.store(true);
  EXPECT_EQ(macos::input::stop(), (nlohmann::json{{"inFlight", true}}));
  macos::input::BATCH_HELD.store(false);
  EXPECT_EQ(macos::input::STOPS.load(), before + 2);
  // A batch that is taking the lock at this moment is neither reported nor disturbed.
  std::lock_guard taking(macos::input::RUN);
  EXPECT_EQ(macos::input::stop(), (nlohmann::json{{"inFlight", false}}));
}

TEST(Input, TapRefusalsNameThePermission) {
  platform::world::change([](platform::world::World& w) { w.permissions.listen_event = false; });
  auto denied = macos::input::install_tap();
  ASSERT_FALSE(denied);
  EXPECT_EQ(error::to_string(denied.error()), "PermissionDenied: Listen-only session event tap could not be created");
  platform::world::change([](platform::world::World& w) { w.permissions.listen_event = true; });
  {
    platform::faults::Scoped broken("event_tap_create", platform::faults::Fault::fail(-1));
    EXPECT_EQ(error::to_string(macos::input::install_tap().error()),
              "Internal: Listen-only session event tap could not be created");
  }
  {
    platform::faults::Scoped broken("event_tap_source", platform::faults::Fault::fail(-1));
    EXPECT_EQ(error::to_string(macos::input::install_tap().error()), "Internal: Event tap run loop source creation failed");
  }
  EXPECT_FALSE(macos::input::TAP_INSTALLED.load());
  // The test runs on the process's main thread, so the main run loop exists.
  ASSERT_TRUE(macos::input::install_tap());
  EXPECT_TRUE(macos::input::TAP_INSTALLED.load());
}

TEST(ThreadName, LongNamesAreCut) {
  std::string name;
  std::thread([&] {
    macos::name_this_thread("morvi-macos-window-order");
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof(buffer));
    name = buffer;
  }).join();
  EXPECT_EQ(name, "morvi-macos-win");
}

}  // namespace
