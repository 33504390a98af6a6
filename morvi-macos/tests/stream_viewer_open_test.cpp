// Opening a viewer's stream: places, the start thread, its time limit and a reply it drops.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "ipc/connection.h"
#include "macos/stream/viewer_open.h"
#include "platform/clock.h"

namespace {

using namespace std::chrono_literals;
namespace viewer = macos::stream::viewer;
using macos::stream::Target;

class ViewerOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_ = platform::clock::install_manual();
    thread_ = std::thread([this] { context_.run(); });
  }
  void TearDown() override {
    work_.reset();
    thread_.join();
    platform::clock::uninstall_manual();
  }
  std::future<viewer::Opened> open(viewer::Acquire acquire) {
    return asio::co_spawn(context_, viewer::open(std::nullopt, places_, std::move(acquire), lifetime_),
                          asio::use_future);
  }
  // An attachment that holds the viewer's place until it is dropped, and counts its release.
  viewer::Opened attach(ipc::Permits::Permit place) {
    viewer::Attachment a;
    a.width = 1728;
    a.hold = std::shared_ptr<void>(new ipc::Permits::Permit(std::move(place)), [this](void* p) {
      delete static_cast<ipc::Permits::Permit*>(p);
      ++released_;
    });
    return a;
  }

  std::shared_ptr<platform::clock::Manual> clock_;
  asio::io_context context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{context_.get_executor()};
  std::thread thread_;
  std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
  std::shared_ptr<ipc::Permits> places_ = std::make_shared<ipc::Permits>(macos::stream::MAX_VIEWERS);
  std::atomic<int> released_{0};
};

TEST_F(ViewerOpen, AttachesOnTheStartThreadAndHoldsAPlaceUntilDropped) {
  auto opened = open([this](ipc::Permits::Permit place, const Target&) { return attach(std::move(place)); }).get();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->width, 1728);
  EXPECT_EQ(places_->available(), macos::stream::MAX_VIEWERS - 1);
  opened = std::unexpected(viewer::Refusal{});
  EXPECT_EQ(places_->available(), macos::stream::MAX_VIEWERS);
  EXPECT_EQ(released_.load(), 1);
}

TEST_F(ViewerOpen, WithEveryPlaceTakenTheRefusalComesAtOnce) {
  std::vector<ipc::Permits::Permit> taken;
  for (std::size_t i = 0; i < macos::stream::MAX_VIEWERS; ++i) taken.push_back(*ipc::Permits::try_acquire(places_));
  std::atomic<bool> started{false};
  auto opened = open([&](ipc::Permits::Permit place, const Target&) {
                  started = true;
                  return attach(std::move(place));
                }).get();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().error.code, error::Code::Busy);
  EXPECT_EQ(opened.error().error.context, "This Mac already streams to 8 viewers");
  EXPECT_EQ(opened.error().close, 1011);
  EXPECT_FALSE(started.load());
}

TEST_F(ViewerOpen, AStartThreadThatEndsWithoutAnswerIsReported) {
  auto opened = open([](ipc::Permits::Permit, const Target&) -> viewer::Opened {
                  throw std::runtime_error("acquisition broke");
                }).get();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().error.code, error::Code::Internal);
  EXPECT_EQ(opened.error().error.context, "The viewer start thread dropped its reply");
  EXPECT_EQ(opened.error().close, 1011);
  EXPECT_EQ(places_->available(), macos::stream::MAX_VIEWERS);
}

TEST_F(ViewerOpen, ALateStreamIsReleasedAndItsPlaceComesBack) {
  std::promise<void> go;
  auto release_start = go.get_future().share();
  auto opening = open([&, release_start](ipc::Permits::Permit place, const Target&) {
    release_start.wait();
    return attach(std::move(place));
  });
  // The wait started before the first step, so it cannot end before ten of them.
  int seconds = 0;
  while (seconds < 30 && opening.wait_for(100ms) != std::future_status::ready) {
    clock_->advance(1s);
    ++seconds;
  }
  EXPECT_GE(seconds, 10);
  auto opened = opening.get();
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().error.code, error::Code::Timeout);
  EXPECT_EQ(opened.error().error.context, "The viewer stream did not start within 10 seconds");
  EXPECT_EQ(opened.error().close, 1011);
  EXPECT_EQ(places_->available(), macos::stream::MAX_VIEWERS - 1);  // the start thread still has it
  go.set_value();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (released_.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(released_.load(), 1);
  EXPECT_EQ(places_->available(), macos::stream::MAX_VIEWERS);
}

}  // namespace
