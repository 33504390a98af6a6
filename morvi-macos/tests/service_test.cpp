// The method table end to end: a real socket, the real connection task and the service with
// stand-in handlers where later subsystems plug in theirs.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ipc/handlers.h"
#include "ipc/service.h"
#include "ipc/socket.h"
#include "macos/input/runner.h"
#include "macos/keep_awake.h"
#include "macos/presence/arrange.h"
#include "macos/presence/cursor.h"
#include "platform/power.h"
#include "platform/run_loop.h"
#include "platform/world.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

struct Answer {
  json header;
  std::vector<std::vector<std::uint8_t>> bodies;
  const json& error() const { return header.at("error"); }
  bool ok() const { return header.contains("result"); }
  const json& result() const { return header.at("result"); }
};

// One request on a fresh connection, answered within 20 s.
Answer call(const fs::path& socket, const std::string& method, std::optional<json> params = std::nullopt) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  json request = {{"id", 7}, {"method", method}};
  if (params) request["params"] = *params;
  std::string text = request.dump();
  std::uint32_t n = static_cast<std::uint32_t>(text.size());
  std::string frame(reinterpret_cast<const char*>(&n), 4);  // little-endian host
  frame += text;
  if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) {
    ::close(fd);
    throw std::runtime_error("send failed");
  }
  auto read_exactly = [&](void* out, std::size_t size) {
    auto* p = static_cast<char*>(out);
    while (size > 0) {
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 20000) <= 0) throw std::runtime_error("no reply");
      ssize_t got = ::recv(fd, p, size, 0);
      if (got <= 0) throw std::runtime_error("connection closed");
      p += got;
      size -= static_cast<std::size_t>(got);
    }
  };
  Answer answer;
  try {
    std::uint32_t length = 0;
    read_exactly(&length, 4);
    std::string header(length, '\0');
    read_exactly(header.data(), header.size());
    answer.header = json::parse(header);
    for (const auto& body : answer.header.at("bodies")) {
      std::vector<std::uint8_t> bytes(body.at("length").get<std::size_t>());
      read_exactly(bytes.data(), bytes.size());
      answer.bodies.push_back(std::move(bytes));
    }
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return answer;
}

// Runs the main run loop (and so the main queue) until `done` is ready.
template <typename T>
T pump(std::future<T>& done) {
  while (done.wait_for(0ms) != std::future_status::ready) {
    platform::RunLoop::current().run_in_mode(platform::DEFAULT_MODE, 0.01, false);
  }
  return done.get();
}

class Latch {
 public:
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  bool wait(std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(dir_ / "state");
    ::chmod((dir_ / "state").c_str(), 0700);
    ::setenv("MORVI_SIM_STATE_DIR", (dir_ / "state").c_str(), 1);
    platform::world::reset();
    handlers_ = ipc::default_handlers();
  }

  void start() {
    auto socket = ipc::Socket::bind((dir_ / "morvi.sock").string());
    ASSERT_TRUE(socket) << error::to_string(socket.error());
    socket_.emplace(std::move(*socket));
    auto runtime = ipc::Runtime::create();
    ASSERT_TRUE(runtime);
    runtime_ = std::move(*runtime);
    service_ = std::make_shared<ipc::Service>(*runtime_, handlers_);
    asio::co_spawn(runtime_->context(), socket_->serve(service_), asio::detached);
  }

  void TearDown() override {
    if (runtime_) runtime_->shutdown(3s);
    socket_.reset();
    macos::keep_awake::release_display();
    ::unsetenv("MORVI_SIM_STATE_DIR");
    platform::world::reset();
  }

  Answer ask(const std::string& method, std::optional<json> params = std::nullopt) {
    return call(dir_ / "morvi.sock", method, std::move(params));
  }
  std::future<Answer> ask_async(const std::string& method, std::optional<json> params = std::nullopt) {
    return std::async(std::launch::async, [this, method, params] { return ask(method, params); });
  }

  static void expect_refusal(const Answer& a, std::string_view code, std::string_view context) {
    ASSERT_TRUE(a.header.contains("error")) << a.header.dump();
    EXPECT_EQ(a.error().at("code"), code) << a.header.dump();
    EXPECT_EQ(a.error().at("context"), context) << a.header.dump();
    EXPECT_EQ(a.header.at("bodies"), json::array());
  }

  morvi_testing::TempDir temp_{"morvi-service-test"};
  const fs::path& dir_ = temp_.path();
  ipc::Handlers handlers_;
  std::optional<ipc::Socket> socket_;
  std::unique_ptr<ipc::Runtime> runtime_;
  std::shared_ptr<ipc::Service> service_;
};

TEST_F(Service, StatusReportsLivePermissions) {
  start();
  auto a = ask("status");
  ASSERT_TRUE(a.ok()) << a.header.dump();
  EXPECT_EQ(a.result(), json::parse(R"({"permissions": {"accessibility": true, "screenRecording": true,
      "sessionEventTap": false}, "platform": "macos", "version": "0.1.0"})"));

  platform::world::change([](platform::world::World& w) {
    w.permissions.accessibility = false;
    w.permissions.screen_recording = false;
  });
  a = ask("status", json::object());
  EXPECT_EQ(a.result()["permissions"], json::parse(R"({"accessibility": false, "screenRecording": false,
      "sessionEventTap": false})"));
}

TEST_F(Service, RefusalsOfDispatchItself) {
  start();
  struct Case {
    std::string method;
    std::optional<json> params;
    std::string code;
    std::string context;
  };
  const std::string unknown(ipc::UNKNOWN_METHOD);
  const std::string empty(ipc::EMPTY_PARAMS_ONLY);
  const Case cases[] = {
      {"status", json(nullptr), "bad_params", empty},
      {"status", json::array(), "bad_params", empty},
      {"status", json{{"x", 1}}, "bad_params", empty},
      {"stop", json::array(), "bad_params", empty},
      {"Status", std::nullopt, "unknown_method", unknown},
      {"status ", std::nullopt, "unknown_method", unknown},
      {"", std::nullopt, "unknown_method", unknown},
      {"viewer", json{{"window", 0}}, "bad_request", std::string(ipc::VIEWER_REFUSED)},
      {"mint_token", json{{"window", 0}}, "bad_params",
       "Params must be {} or {window: integer 1 to 4294967295, size?: \"small\" | \"expanded\"}"},
      {"end", json{{"everyone", nullptr}}, "bad_params",
       "Invalid end params: invalid type: unit value, expected a boolean"},
      {"presence_style", json{{"accent", {{"fill", nullptr}, {"ink", "#000000"}}}}, "bad_params",
       "Invalid presence_style params: invalid type: unit value, expected a string"},
      {"icon", json{{"bundleIdentifier", nullptr}}, "bad_params",
       "Invalid icon params: invalid type: unit value, expected a string"},
      {"quit", json{{"pid", nullptr}}, "bad_params", "Invalid quit params: invalid type: unit value, expected i32"},
      {"launch", json{{"bundleIdentifier", nullptr}}, "bad_params",
       "Invalid launch params: invalid type: unit value, expected a string"},
      {"run_actions", json{{"actions", json::array()}, {"epoch", nullptr}}, "bad_params",
       "Invalid run_actions params: invalid type: null, expected u64"},
      {"end", json{{"who", 1}}, "bad_params",
       "Invalid end params: unknown field `who`, expected `sessions` or `everyone`"},
      {"presence_style", json{{"accent", {{"fill", "#000000"}}}}, "bad_params",
       "Invalid presence_style params: missing field `ink`"},
      {"presence_style", json{{"accent", {{"fill", "#00FF7"}, {"ink", "#000000"}}}}, "bad_params",
       "Invalid color: #00FF7"},
      {"presence_style", json{{"accent", {{"fill", "#00FF7f"}, {"ink", "000000"}}}}, "bad_params",
       "Invalid color: 000000"},
      {"icon", json::object(), "bad_params", "Invalid icon params: missing field `bundleIdentifier`"},
      {"icon", json{{"bundleIdentifier", "/Applications/Notes.app"}}, "bad_params",
       "bundleIdentifier must be 1 to 255 bytes and not a path"},
      {"quit", json{{"pid", "1"}}, "bad_params", "Invalid quit params: invalid type: string \"1\", expected i32"},
      {"quit", json{{"pid", 0}}, "bad_params", "Quit requires a positive pid"},
      {"quit", json{{"pid", -3}}, "bad_params", "Quit requires a positive pid"},
      {"launch", json::object(), "bad_params", "Invalid launch params: missing field `bundleIdentifier`"},
      {"apps", json{{"x", 1}}, "bad_params", empty},
      {"observe", json::object(), "bad_params", "Invalid observe params: missing field `target`"},
      {"wait_change", json{{"pid", 1}}, "bad_params", "Invalid wait_change params: missing field `ms`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + (c.params ? c.params->dump() : "(none)"));
    expect_refusal(ask(c.method, c.params), c.code, c.context);
  }
}

TEST_F(Service, AttendanceComesBeforeParams) {
  start();
  platform::world::change([](platform::world::World& w) { w.session.locked = true; });
  expect_refusal(ask("apps", json{{"x", 1}}), "locked", "The console session is locked");
  expect_refusal(ask("quit", json{{"pid", 0}}), "locked", "The console session is locked");
  expect_refusal(ask("launch", json::object()), "locked", "The console session is locked");
  EXPECT_FALSE(macos::keep_awake::display_held());
  // Methods without attendance go on.
  EXPECT_TRUE(ask("status").ok());

  platform::world::change([](platform::world::World& w) { w.session.locked = false; });
  // A launch that fails on its params has taken the display hold all the same.
  expect_refusal(ask("launch", json::object()), "bad_params", "Invalid launch params: missing field `bundleIdentifier`");
  EXPECT_TRUE(macos::keep_awake::display_held());
}

TEST_F(Service, TheBuiltInRunActionsRefusesABatchNeverObserved) {
  start();
  auto a = ask("run_actions", json{{"target", {{"kind", "screen"}}}, {"epoch", 1}, {"actions", json::array()},
                                   {"observe", json::object()}});
  expect_refusal(a, "stale_epoch", "Target has no observation in this helper process; observe it first");
  EXPECT_EQ(a.error().value("executed", -1), 0) << a.header.dump();
  // The observation permit went back after it.
  EXPECT_TRUE(service_->observation_permit->available());
}

TEST_F(Service, RunActionsChecksItsParamsThenHandsTheStopGenerationDown) {
  std::atomic<std::uint64_t> handed{~0ull};
  handlers_.run_actions = [&](actions::RunActionsParams p, std::shared_ptr<model::Epochs> epochs,
                              ipc::ObservationHolder holder, std::uint64_t generation) -> Result<ipc::Reply> {
    EXPECT_TRUE(epochs);
    EXPECT_TRUE(holder);
    handed = generation;
    return ipc::Reply{json{{"executed", p.actions.size()}}, {}};
  };
  start();
  const json window = {{"pid", 10000101}, {"processStartedAtMs", 1}, {"windowId", 1001},
                       {"bounds", {{"x", 0}, {"y", 0}, {"width", 0}, {"height", 10}}}};
  expect_refusal(ask("run_actions", json{{"target", {{"kind", "screen"}}}, {"epoch", 1}, {"actions", json::array()}}),
                 "bad_params", "Invalid run_actions params: missing field `observe`");
  expect_refusal(ask("run_actions", json{{"target", window}, {"epoch", 1}, {"actions", json::array()},
                                          {"observe", json::object()}}),
                 "bad_params", "Target requires positive process and window identities and finite positive bounds");

  // The screen target skips the window rules, and the after-batch observation may ask for nothing.
  const auto generation = macos::input::STOPS.load();
  auto a = ask("run_actions", json{{"target", {{"kind", "screen"}}},
                                   {"epoch", 1},
                                   {"actions", json::array({json{{"type", "wait"}, {"ms", 1}}})},
                                   {"observe", {{"tree", "none"}}}});
  ASSERT_TRUE(a.ok()) << a.header.dump();
  EXPECT_EQ(a.result(), json::parse(R"({"executed": 1})"));
  EXPECT_EQ(handed.load(), generation);
  EXPECT_TRUE(service_->observation_permit->available());
}

TEST_F(Service, MintTokenReadsItsTargetFirst) {
  start();
  auto minted = ask("mint_token", json::object());
  ASSERT_TRUE(minted.ok()) << minted.header.dump();
  const std::string token = minted.result().at("token");
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(Service, TwoAppsAtOnceTheSecondIsBusy) {
  Latch entered, go;
  std::atomic<int> listings{0};
  handlers_.apps = [&]() -> Result<json> {
    ++listings;
    entered.open();
    go.wait();
    return json{{"apps", json::array()}};
  };
  start();
  auto first = ask_async("apps");
  auto others = std::async(std::launch::async, [&] {
    entered.wait();
    std::vector<Answer> out{ask("apps"), ask("launch", json{{"bundleIdentifier", "com.apple.Notes"}})};
    go.open();
    return out;
  });
  auto a = pump(first);
  ASSERT_TRUE(a.ok()) << a.header.dump();
  EXPECT_EQ(a.result(), json::parse(R"({"apps": []})"));
  auto busy = others.get();
  expect_refusal(busy[0], "busy", "Application enumeration is already in flight");
  expect_refusal(busy[1], "busy", "Application enumeration is already in flight");
  EXPECT_EQ(listings.load(), 1);
  EXPECT_TRUE(service_->applications_permit->available());
}

TEST_F(Service, AppsOnABusyMainThreadTimesOutAndTheLateJobDoesNothing) {
  std::atomic<int> listings{0};
  handlers_.apps = [&]() -> Result<json> {
    ++listings;
    return json{{"apps", json::array()}};
  };
  start();
  // The main thread serves nothing for longer than 2 s.
  auto a = ask("apps");
  expect_refusal(a, "timeout", "Main-thread application enumeration timed out");
  // The job still owns the permit until the main thread gets to it.
  expect_refusal(ask("apps"), "busy", "Application enumeration is already in flight");

  auto late = std::async(std::launch::async, [] { std::this_thread::sleep_for(200ms); });
  pump(late);
  EXPECT_EQ(listings.load(), 0);
  EXPECT_TRUE(service_->applications_permit->available());

  auto again = ask_async("apps");
  auto b = pump(again);
  EXPECT_TRUE(b.ok()) << b.header.dump();
  EXPECT_EQ(listings.load(), 1);
}

TEST_F(Service, AMainQueueJobLeftAtShutdownOnlyReleasesItsPermit) {
  std::atomic<int> listings{0};
  handlers_.apps = [&]() -> Result<json> {
    ++listings;
    return json{{"apps", json::array()}};
  };
  start();
  // The main thread is busy: the apps job stays queued while the server shuts down.
  auto waiting = ask_async("apps");
  for (int i = 0; i < 2000 && service_->applications_permit->available(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(service_->applications_permit->available());
  // The request task is dropped with the runtime; the job was posted before it could be.
  runtime_->shutdown(3s);
  EXPECT_THROW(waiting.get(), std::runtime_error);

  for (int i = 0; i < 2000 && !service_->applications_permit->available(); ++i) {
    platform::RunLoop::current().run_in_mode(platform::DEFAULT_MODE, 0.01, false);
  }
  EXPECT_TRUE(service_->applications_permit->available());
  EXPECT_EQ(listings.load(), 0);
}

TEST_F(Service, AMainQueueJobThatThrowsLosesItsAnswer) {
  handlers_.apps = []() -> Result<json> { throw std::runtime_error("boom"); };
  start();
  auto a = ask_async("apps");
  expect_refusal(pump(a), "internal", "Main-thread application enumeration dropped its reply");
  EXPECT_TRUE(service_->applications_permit->available());
}

TEST_F(Service, ObservationPermitIsSharedAndWaitChangeRunsBeside) {
  Latch entered, go;
  handlers_.quit = [&](std::int32_t pid, ipc::ObservationHolder) -> Result<json> {
    entered.open();
    go.wait();
    return json{{"exited", pid == 10000101}};
  };
  handlers_.wait_change = [](model::WaitChangeParams) -> Result<json> {
    return json{{"changed", nullptr}, {"waitedMs", 5}};
  };
  handlers_.observe = [](model::ObserveParams, std::shared_ptr<model::Epochs>, ipc::ObservationHolder)
      -> Result<ipc::Reply> { throw std::runtime_error("walker fell over"); };
  start();
  auto quitting = ask_async("quit", json{{"pid", 10000101}});
  ASSERT_TRUE(entered.wait());
  expect_refusal(ask("observe", json{{"target", {{"kind", "screen"}}}, {"screenshot", true}}), "busy",
                 "An observation or capture callback is already in flight");
  expect_refusal(ask("quit", json{{"pid", 10000101}}), "busy", "An observation or capture callback is already in flight");
  auto waited = ask("wait_change", json{{"pid", 10000101}, {"ms", 5}});
  EXPECT_EQ(waited.result(), json::parse(R"({"changed": null, "waitedMs": 5})"));
  go.open();
  auto q = quitting.get();
  EXPECT_EQ(q.result(), json::parse(R"({"exited": true})"));

  // A job that throws is an internal error that names the worker, and gives the permit back.
  auto failed = ask("observe", json{{"target", {{"kind", "screen"}}}, {"screenshot", true}});
  expect_refusal(failed, "internal", "Observation worker failed: walker fell over");
  EXPECT_TRUE(service_->observation_permit->available());
}

TEST_F(Service, IconFromTheCacheOrTheMainThread) {
  auto png = std::make_shared<const std::vector<std::uint8_t>>(std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'});
  std::atomic<int> renders{0};
  handlers_.icon_cached = [&](const std::string& id) -> std::optional<ipc::Bytes> {
    if (id == "com.apple.Notes") return png;
    return std::nullopt;
  };
  handlers_.icon = [&](const std::string& id) -> Result<std::optional<ipc::Bytes>> {
    ++renders;
    if (id == "com.apple.Safari") return std::optional<ipc::Bytes>(png);
    return std::optional<ipc::Bytes>();
  };
  start();
  // Cached: answered without the main thread (nobody pumps it here).
  auto cached = ask("icon", json{{"bundleIdentifier", "com.apple.Notes"}});
  ASSERT_TRUE(cached.ok()) << cached.header.dump();
  EXPECT_EQ(cached.header.dump(),
            R"({"bodies":[{"length":4,"role":"icon"}],"id":7,"result":{"icon":{"format":"png","height":48,"width":48}}})");
  EXPECT_EQ(cached.bodies.at(0), *png);
  EXPECT_EQ(renders.load(), 0);
  // The reply's body is the cache's bytes themselves, not a copy of them.
  ipc::Request request{7, "icon", json{{"bundleIdentifier", "com.apple.Notes"}}};
  auto replied = asio::co_spawn(runtime_->context(), service_->dispatch(request), asio::use_future).get();
  ASSERT_TRUE(replied && replied->bodies.size() == 1u);
  EXPECT_EQ(replied->bodies[0].shared(), png);

  auto rendered = ask_async("icon", json{{"bundleIdentifier", "com.apple.Safari"}});
  auto r = pump(rendered);
  EXPECT_EQ(r.bodies.size(), 1u);
  auto none = ask_async("icon", json{{"bundleIdentifier", "com.example.none"}});
  auto n = pump(none);
  EXPECT_EQ(n.header.dump(), R"({"bodies":[],"id":7,"result":{"icon":null}})");
  EXPECT_EQ(renders.load(), 2);
}

TEST_F(Service, LaunchRunsItsStepsAndClearsItsFlag) {
  std::weak_ptr<std::atomic<bool>> watched;
  std::atomic<bool> flag_during_finish{false};
  handlers_.launch_watch = [&](const std::string& bundle, std::weak_ptr<std::atomic<bool>> flag) {
    EXPECT_EQ(bundle, "com.apple.Notes");
    watched = flag;
  };
  handlers_.launch_begin = [](const macos::launch::LaunchParams& p) -> Result<macos::launch::BegunPtr> {
    EXPECT_TRUE(p.wait_for_window);
    EXPECT_TRUE(platform::is_main_thread());
    return macos::launch::BegunPtr();
  };
  handlers_.launch_finish = [&](macos::launch::BegunPtr) -> Result<macos::launch::Launched> {
    if (auto flag = watched.lock()) flag_during_finish = flag->load();
    return macos::launch::Launched{"com.apple.Notes", "Notes", 10000105, true};
  };
  std::atomic<bool> permit_free_during_read{true};
  handlers_.app_after_launch = [&](std::int32_t pid) -> Result<std::optional<json>> {
    permit_free_during_read = service_->applications_permit->available();
    return std::optional<json>(json{{"pid", pid}});
  };
  start();
  auto launching = ask_async("launch", json{{"bundleIdentifier", "com.apple.Notes"}, {"waitForWindow", true}});
  auto a = pump(launching);
  ASSERT_TRUE(a.ok()) << a.header.dump();
  EXPECT_EQ(a.result(), json::parse(R"({"app": {"pid": 10000105}, "bundleIdentifier": "com.apple.Notes",
      "launched": true, "name": "Notes", "pid": 10000105})"));
  EXPECT_TRUE(flag_during_finish.load());
  EXPECT_FALSE(permit_free_during_read.load());  // a second launch or apps meanwhile is busy
  EXPECT_TRUE(watched.expired());
  EXPECT_TRUE(macos::keep_awake::display_held());
  EXPECT_TRUE(service_->applications_permit->available());
}

TEST_F(Service, ALaunchThatCannotStartReleasesItsPermit) {
  start();
  auto launching = ask_async("launch", json{{"bundleIdentifier", "com.example.nothing"}});
  expect_refusal(pump(launching), "bad_params", "No installed application matches com.example.nothing");
  EXPECT_TRUE(service_->applications_permit->available());
}

// Each job of a launch failing in its own way: thrown (dropped), never served by the main thread
// (the clock moves on), or answering an error that passes through.
TEST_F(Service, LaunchJobFailures) {
  using Launched = macos::launch::Launched;
  using BegunPtr = macos::launch::BegunPtr;
  struct Case {
    const char* what;
    std::function<void(ipc::Handlers&)> set;
    bool serve_main;  // false: the main thread serves nothing
    std::string code;
    std::string context;  // a prefix
  };
  auto fine = [](ipc::Handlers& h) {
    h.launch_watch = [](const std::string&, std::weak_ptr<std::atomic<bool>>) {};
    h.launch_begin = [](const macos::launch::LaunchParams&) -> Result<BegunPtr> { return BegunPtr(); };
    h.launch_finish = [](BegunPtr) -> Result<Launched> { return Launched{"com.apple.Notes", "Notes", 10000105, false}; };
    h.app_after_launch = [](std::int32_t) -> Result<std::optional<json>> { return std::nullopt; };
  };
  const Case cases[] = {
      {"watch throws",
       [](ipc::Handlers& h) {
         h.launch_watch = [](const std::string&, std::weak_ptr<std::atomic<bool>>) { throw std::runtime_error("lost"); };
       },
       true, "internal", "Launch watch failed: "},
      {"begin dropped",
       [](ipc::Handlers& h) {
         h.launch_begin = [](const macos::launch::LaunchParams&) -> Result<BegunPtr> { throw std::runtime_error("x"); };
       },
       true, "internal", "Main-thread application launch dropped its reply"},
      {"begin stalled", [](ipc::Handlers&) {}, false, "timeout", "Main-thread application launch timed out"},
      {"begin refuses",
       [](ipc::Handlers& h) {
         h.launch_begin = [](const macos::launch::LaunchParams&) -> Result<BegunPtr> {
           return fail(error::Code::BadParams, "Application x has no file path");
         };
       },
       true, "bad_params", "Application x has no file path"},
      {"finish throws",
       [](ipc::Handlers& h) { h.launch_finish = [](BegunPtr) -> Result<Launched> { throw std::runtime_error("x"); }; },
       true, "internal", "Launch worker failed: "},
      {"finish times out",
       [](ipc::Handlers& h) {
         h.launch_finish = [](BegunPtr) -> Result<Launched> {
           return fail(error::Code::Timeout, "The application did not finish launching within 60 s");
         };
       },
       true, "timeout", "The application did not finish launching within 60 s"},
      {"read dropped",
       [](ipc::Handlers& h) {
         h.app_after_launch = [](std::int32_t) -> Result<std::optional<json>> { throw std::runtime_error("x"); };
       },
       true, "internal", "Main-thread application read dropped its reply"},
      {"read fails",
       [](ipc::Handlers& h) {
         h.app_after_launch = [](std::int32_t) -> Result<std::optional<json>> {
           return fail(error::Code::TooLarge, "Application enumeration exceeds 1024 entries");
         };
       },
       true, "too_large", "Application enumeration exceeds 1024 entries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fine(handlers_);
    c.set(handlers_);
    start();
    auto launching = ask_async("launch", json{{"bundleIdentifier", "com.apple.Notes"}});
    Answer a;
    if (c.serve_main) {
      a = pump(launching);
    } else {
      // Real time: the main job waits 5 s on the process clock, with nothing serving the main queue.
      a = launching.get();
    }
    ASSERT_TRUE(a.header.contains("error")) << a.header.dump();
    EXPECT_EQ(a.error().at("code"), c.code);
    EXPECT_TRUE(a.error().at("context").get<std::string>().starts_with(c.context)) << a.header.dump();
    // Nothing is left holding the permit once the main thread has seen its late job.
    auto settle = std::async(std::launch::async, [] { std::this_thread::sleep_for(50ms); });
    pump(settle);
    EXPECT_TRUE(service_->applications_permit->available());
    runtime_->shutdown(3s);
    runtime_.reset();
    socket_.reset();
  }
}

TEST_F(Service, TheApplicationReadTimesOutWhenTheMainThreadStallsAfterTheLaunch) {
  handlers_.launch_watch = [](const std::string&, std::weak_ptr<std::atomic<bool>>) {};
  handlers_.launch_begin = [](const macos::launch::LaunchParams&) -> Result<macos::launch::BegunPtr> {
    return macos::launch::BegunPtr();
  };
  std::atomic<bool> finished{false};
  handlers_.launch_finish = [&](macos::launch::BegunPtr) -> Result<macos::launch::Launched> {
    finished = true;
    std::this_thread::sleep_for(200ms);  // the test stops serving the main queue meanwhile
    return macos::launch::Launched{std::nullopt, std::nullopt, 10000105, true};
  };
  start();
  auto launching = ask_async("launch", json{{"bundleIdentifier", "com.apple.Notes"}});
  // Serve the main queue only until the launch has finished, then stall.
  while (!finished.load()) platform::RunLoop::current().run_in_mode(platform::DEFAULT_MODE, 0.01, false);
  expect_refusal(launching.get(), "timeout", "Main-thread application read timed out");
}

// Cursor commands sent by the last requests; the main loop is not run here, so nothing drains
// them in between.
std::vector<macos::cursor::Message> sent() { return macos::cursor::drain(); }

TEST_F(Service, PresenceStyleSendsOneStyle) {
  macos::cursor::install();
  start();
  sent();
  auto a = ask("presence_style", json{{"accent", {{"fill", "#00FF7f"}, {"ink", "#ffffff"}}}});
  EXPECT_EQ(a.result(), json::parse(R"({"styled": true})"));
  auto messages = sent();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_FALSE(messages[0].name);
  const auto& style = std::get<macos::cursor::Style>(messages[0].command);
  ASSERT_TRUE(style.accent);
  EXPECT_EQ(*style.accent, (std::array<double, 6>{0.0, 1.0, 127.0 / 255.0, 1.0, 1.0, 1.0}));

  for (const auto& params : {json::object(), json{{"accent", nullptr}}}) {
    EXPECT_TRUE(ask("presence_style", params).ok());
    messages = sent();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_FALSE(std::get<macos::cursor::Style>(messages[0].command).accent);
  }
  // A bad ink after a good fill sends nothing.
  ask("presence_style", json{{"accent", {{"fill", "#000000"}, {"ink", "#0000"}}}});
  EXPECT_TRUE(sent().empty());
}

TEST_F(Service, StopWhileIdleAndDuringABatch) {
  macos::cursor::install();
  start();
  sent();
  macos::keep_awake::hold_display();
  const auto before = macos::input::STOPS.load();
  {
    std::lock_guard lock(macos::arrange::claims().mutex);
    macos::arrange::claims().list = {{"old", before, 10000101, 1001}};
  }
  auto idle = ask("stop");
  EXPECT_EQ(idle.result(), json::parse(R"({"inFlight": false})"));
  EXPECT_EQ(macos::input::STOPS.load(), before + 1);
  EXPECT_FALSE(macos::keep_awake::display_held());
  auto messages = sent();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<macos::cursor::End>(messages[0].command));
  EXPECT_FALSE(messages[0].name);
  EXPECT_TRUE(macos::arrange::claims().list.empty());

  {
    // A batch is running.
    macos::input::BATCH_HELD.store(true);
    EXPECT_EQ(ask("stop").result(), json::parse(R"({"inFlight": true})"));
    macos::input::BATCH_HELD.store(false);
  }
  macos::arrange::PLACING.fetch_add(1);
  EXPECT_EQ(ask("stop").result(), json::parse(R"({"inFlight": true})"));
  macos::arrange::PLACING.fetch_sub(1);
  EXPECT_EQ(macos::input::STOPS.load(), before + 3);
}

TEST_F(Service, EndNamedSessionsEveryoneAndNone) {
  macos::cursor::install();
  start();
  sent();
  const auto gen = macos::input::STOPS.load();
  auto claim = [&](std::vector<macos::arrange::Claim> list) {
    std::lock_guard lock(macos::arrange::claims().mutex);
    macos::arrange::claims().list = std::move(list);
  };
  auto sessions_left = [] {
    std::lock_guard lock(macos::arrange::claims().mutex);
    std::vector<std::string> out;
    for (const auto& c : macos::arrange::claims().list) out.push_back(c.session);
    return out;
  };

  claim({{"a", gen, 1, 1}, {"b", gen, 2, 2}, {"c", gen, 3, 3}});
  macos::keep_awake::hold_display();
  EXPECT_EQ(ask("end", json{{"sessions", {"a", "c", "a"}}}).result(), json::parse(R"({"ended": true})"));
  EXPECT_EQ(sessions_left(), std::vector<std::string>{"b"});
  auto messages = sent();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].name, "a");
  EXPECT_EQ(messages[1].name, "c");
  EXPECT_TRUE(std::holds_alternative<macos::cursor::End>(messages[2].command));
  EXPECT_TRUE(macos::keep_awake::display_held());

  // Nothing named, nobody: nothing at all.
  EXPECT_TRUE(ask("end", json{{"sessions", json::array()}}).ok());
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(macos::keep_awake::display_held());

  // One named and everyone: its claims and cursor, then every cursor and the hold.
  EXPECT_TRUE(ask("end", json{{"sessions", {"b"}}, {"everyone", true}}).ok());
  EXPECT_TRUE(sessions_left().empty());
  messages = sent();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].name, "b");
  EXPECT_FALSE(messages[1].name);
  EXPECT_FALSE(macos::keep_awake::display_held());

  // No sessions given (absent or null): every cursor and the hold, no claims touched.
  for (const auto& params : {json::object(), json{{"sessions", nullptr}}}) {
    claim({{"a", gen, 1, 1}});
    macos::keep_awake::hold_display();
    EXPECT_TRUE(ask("end", params).ok());
    EXPECT_EQ(sessions_left(), std::vector<std::string>{"a"});
    messages = sent();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_FALSE(messages[0].name);
    EXPECT_FALSE(macos::keep_awake::display_held());
  }
}

}  // namespace
