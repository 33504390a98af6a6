// wait_change over the built binary on the default simulated desktop, driven through its
// control socket: quiet, refused, locked, hung, and a change made while it waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/ipc_server.h"
#include "support/server_binary.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Far below what a hung application cost before (the platform's long default per registration),
// far above scheduling noise on a loaded machine.
constexpr std::int64_t SLACK_MS = 2000;

class WaitChange : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(test::serving(socket_));
    ASSERT_TRUE(control_.connected());
    const auto world = control_.ok({{"op", "world"}});
    textedit_ = world["front"]["pid"].get<int>();
    window_ = world["key_window"]["window"].get<int>();
  }

  // What the person holds: pointer, front application, key window.
  json person() {
    const auto w = control_.ok({{"op", "world"}});
    return {w["pointer"], w["front"], w["key_window"]};
  }

  void expect_nothing_changed(const json& params, std::int64_t limit) {
    const auto reply = test::ask(socket_, "wait_change", params);
    ASSERT_TRUE(reply.contains("result")) << params.dump() << " -> " << reply.dump();
    EXPECT_TRUE(reply["result"]["changed"].is_null()) << reply.dump();
    const auto waited = reply["result"]["waitedMs"].get<std::int64_t>();
    EXPECT_GE(waited, limit) << params.dump();
    EXPECT_LT(waited, limit + SLACK_MS) << params.dump();
  }

  test::TempDir dir_;
  std::string socket_ = (dir_.path() / "morvi.sock").string();
  std::string control_path_ = (dir_.path() / "control.sock").string();
  test::ServerBinary server_{socket_, control_path_, {{"MORVI_MACOS_DEBUG", "1"}}};
  test::Control control_{(serving_first(), control_path_)};
  int textedit_ = 0;
  int window_ = 0;

 private:
  // The control socket is bound during start-up: wait for the server before connecting.
  void serving_first() { test::serving(socket_); }
};

TEST_F(WaitChange, NothingChangingAnswersNullAfterTheLimit) {
  const auto before = person();
  expect_nothing_changed({{"pid", textedit_}, {"ms", 200}}, 200);
  // A pid without an application has an element that refuses every name: the same answer.
  expect_nothing_changed({{"pid", 12'345'678}, {"ms", 200}}, 200);
  expect_nothing_changed({{"pid", textedit_}, {"ms", 1}}, 1);

  for (const auto ms : {0, 5001}) {
    const auto reply = test::ask(socket_, "wait_change", {{"pid", textedit_}, {"ms", ms}});
    EXPECT_EQ(reply["error"]["code"], "bad_params") << reply.dump();
    EXPECT_EQ(reply["error"]["context"], "wait_change takes a positive pid and 1..=5000 ms") << reply.dump();
  }

  // The lock does not concern it.
  control_.ok({{"op", "session"}, {"locked", true}});
  expect_nothing_changed({{"pid", textedit_}, {"ms", 100}}, 100);
  control_.ok({{"op", "session"}, {"locked", false}});

  // A hung application: each registration gives up quickly, and the limit counts from the start.
  ASSERT_FALSE(control_.ok({{"op", "app"}, {"pid", textedit_}, {"accessibility", "hung"}}).is_null());
  expect_nothing_changed({{"pid", textedit_}, {"ms", 300}}, 300);
  ASSERT_FALSE(control_.ok({{"op", "app"}, {"pid", textedit_}, {"accessibility", "normal"}}).is_null());

  EXPECT_EQ(person(), before);
  EXPECT_EQ(server_.terminate(), 0);
  const auto text = server_.stderr_text();
  EXPECT_NE(text.find(" ms wait_change: no notification after "), std::string::npos) << text;
}

TEST_F(WaitChange, AChangeWhileItWaitsAnswersItsNameAtOnce) {
  const auto before = person();
  std::atomic<bool> answered{false};
  json reply;
  std::thread waiter([&] {
    reply = test::ask(socket_, "wait_change", {{"pid", textedit_}, {"ms", 5000}});
    answered = true;
  });
  // The application moves its window until the wait hears it (the first moves may come before the
  // wait has registered).
  const auto bounds = control_.ok({{"op", "world"}})["windows"];
  json frame;
  for (const auto& w : bounds)
    if (w["window"] == window_) frame = w["bounds"];
  ASSERT_TRUE(frame.is_array());
  for (int i = 0; i < 40 && !answered; ++i) {
    frame[0] = frame[0].get<double>() + 1;
    control_.ok({{"op", "window"}, {"window", window_}, {"bounds", frame}});
    std::this_thread::sleep_for(100ms);
  }
  waiter.join();
  ASSERT_TRUE(reply.contains("result")) << reply.dump();
  EXPECT_EQ(reply["result"]["changed"], "AXMoved") << reply.dump();
  EXPECT_LT(reply["result"]["waitedMs"].get<std::int64_t>(), 5000) << reply.dump();
  EXPECT_EQ(person(), before) << "moving a window behind the person's back leaves their focus alone";

  EXPECT_EQ(server_.terminate(), 0);
  const auto text = server_.stderr_text();
  EXPECT_NE(text.find(" ms wait_change: AXMoved after "), std::string::npos) << text;
}

}  // namespace
