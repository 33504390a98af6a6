// The socket server end to end over a real socket, with a test dispatcher.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "ipc/connection.h"
#include "platform/clock.h"
#include "support/ipc_client.h"
#include "support/ipc_server.h"

namespace {

using nlohmann::json;
using test::Client;

constexpr const char* MALFORMED_REPLY =
    R"({"bodies":[],"error":{"code":"bad_request","context":"Malformed or oversized request header"},"id":0})";

std::string header_of(Client& c) {
  auto r = c.read_reply();
  return r ? r->header : "<closed>";
}

TEST(Server, RepliesAreByteExactWithBodiesAfterTheHeader) {
  test::Server server([](ipc::Runtime&, const ipc::Request& r) -> asio::awaitable<Result<ipc::Reply>> {
    ipc::Reply reply{json{{"method", r.method}, {"Params", r.params}}, {}};
    reply.bodies.push_back({"screenshot", {0, 1, 2, 3, 4}});
    reply.bodies.push_back({"icon", {255}});
    co_return reply;
  });
  Client c(server.path());
  c.send_frame(R"({"method":"observe","id":3,"params":{"z":[1,{"b":2,"a":1}],"A":"x"}})");
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header,
            R"({"bodies":[{"length":5,"role":"screenshot"},{"length":1,"role":"icon"}],"id":3,)"
            R"("result":{"Params":{"A":"x","z":[1,{"a":1,"b":2}]},"method":"observe"}})");
  ASSERT_EQ(r->bodies.size(), 2u);
  EXPECT_EQ(r->bodies[0], (std::vector<std::uint8_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(r->bodies[1], (std::vector<std::uint8_t>{255}));

  // The same connection serves the next request, here in array form.
  c.send_frame(R"([7,"status"])");
  EXPECT_EQ(header_of(c), R"({"bodies":[{"length":5,"role":"screenshot"},{"length":1,"role":"icon"}],"id":7,)"
                         R"("result":{"Params":{},"method":"status"}})");
}

TEST(Server, MalformedHeadersGetOneReplyAndTheConnectionCloses) {
  test::Server server;
  const std::string cases[] = {
      R"({"id":1,"method":"status","x":1})",
      R"({"id":1.5,"method":"status"})",
      R"({"id":-1,"method":"status"})",
      R"({"id":1,"id":2,"method":"status"})",
      R"({"id":1)",
      std::string(R"({"id":1,"method":"status"})") + '\0' + "more",
  };
  for (const auto& header : cases) {
    Client c(server.path());
    c.send_frame(header);
    EXPECT_EQ(header_of(c), MALFORMED_REPLY) << header;
    EXPECT_TRUE(c.wait_closed(std::chrono::seconds(10))) << header;
  }
  Client clean(server.path());
  clean.send_frame(R"({"id":1,"method":"status"})");
  EXPECT_EQ(header_of(clean), R"({"bodies":[],"id":1,"result":{"echo":"status","params":{}}})");
}

TEST(Server, DeclaredLengthsOutsideTheLimit) {
  test::Server server;
  for (std::uint32_t length : {0u, 1048577u, 0xffffffffu}) {
    Client c(server.path());
    const char prefix[4] = {static_cast<char>(length), static_cast<char>(length >> 8), static_cast<char>(length >> 16),
                            static_cast<char>(length >> 24)};
    c.send_raw(std::string_view(prefix, 4));
    EXPECT_EQ(header_of(c), MALFORMED_REPLY) << length;
    EXPECT_TRUE(c.wait_closed(std::chrono::seconds(10))) << length;
  }
  // Exactly 1048576 bytes of valid JSON is served.
  std::string header = R"({"id":4,"method":"status","params":")";
  header += std::string(1048576 - header.size() - 2, 'p') + "\"}";
  ASSERT_EQ(header.size(), 1048576u);
  Client c(server.path());
  c.send_frame(header);
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(json::parse(r->header)["id"], 4);
}

TEST(Server, RequestBodiesAreRefusedWithTheRequestsId) {
  test::Server server;
  Client c(server.path());
  c.send_frame(R"({"id":12,"method":"observe","bodies":[{"length":1}]})");
  EXPECT_EQ(header_of(c),
            R"({"bodies":[],"error":{"code":"bad_request","context":"Read-only methods do not accept request bodies"},"id":12})");
  EXPECT_TRUE(c.wait_closed(std::chrono::seconds(10)));
}

TEST(Server, DispatchFailuresAreRepliesNotCrashes) {
  test::Server server([](ipc::Runtime& rt, const ipc::Request& r) -> asio::awaitable<Result<ipc::Reply>> {
    if (r.method == "throw") throw std::runtime_error("boom");
    if (r.method == "blocking") {
      auto job = rt.blocking([] { return 41 + 1; });
      auto out = co_await std::move(job);
      co_return ipc::Reply{json{{"value", *out}}, {}};
    }
    if (r.method == "blocking-throw") {
      auto job = rt.blocking([]() -> int { throw std::runtime_error("job broke"); });
      auto out = co_await std::move(job);
      co_return fail(error::Code::Internal, "Observation worker failed: " + out.error());
    }
    co_return fail(error::Code::Busy, "An observation or capture callback is already in flight");
  });
  Client c(server.path());
  c.send_frame(test::request(1, "throw"));
  EXPECT_EQ(header_of(c), R"({"bodies":[],"error":{"code":"internal","context":"Request handling failed: boom"},"id":1})");
  c.send_frame(test::request(2, "blocking"));
  EXPECT_EQ(header_of(c), R"({"bodies":[],"id":2,"result":{"value":42}})");
  c.send_frame(test::request(3, "blocking-throw"));
  EXPECT_EQ(header_of(c),
            R"({"bodies":[],"error":{"code":"internal","context":"Observation worker failed: job broke"},"id":3})");
  c.send_frame(test::request(4, "other"));
  EXPECT_EQ(header_of(c),
            R"({"bodies":[],"error":{"code":"busy","context":"An observation or capture callback is already in flight"},"id":4})");
}

TEST(Server, OnlyRunActionsKeepsItsRecordInAnOversizedReply) {
  test::Server server([](ipc::Runtime&, const ipc::Request&) -> asio::awaitable<Result<ipc::Reply>> {
    co_return ipc::Reply{json{{"epoch", 5}, {"executed", 0}, {"tree", std::string(ipc::MAX_REPLY_HEADER, 't')}}, {}};
  });
  Client c(server.path());
  c.send_frame(test::request(1, "observe"));
  EXPECT_EQ(header_of(c), R"({"bodies":[],"error":{"code":"too_large","context":"Response JSON exceeds 1 MiB"},"id":1})");
  c.send_frame(test::request(2, "run_actions"));
  EXPECT_EQ(header_of(c),
            R"({"bodies":[],"error":{"code":"too_large","context":"Response JSON exceeds 1 MiB","epoch":5,"executed":0},"id":2})");
}

TEST(Server, RequestsOnOneConnectionAreServedInOrder) {
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  test::Server server([&](ipc::Runtime& rt, const ipc::Request& r) -> asio::awaitable<Result<ipc::Reply>> {
    if (running.fetch_add(1) != 0) overlapped = true;
    auto job = rt.blocking([] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
    co_await std::move(job);
    running.fetch_sub(1);
    co_return ipc::Reply{json(r.id), {}};
  });
  Client c(server.path());
  // All requests are sent at once; each is read only after the previous reply is written.
  std::string burst;
  for (int i = 1; i <= 5; ++i) {
    const std::string h = test::request(static_cast<std::uint64_t>(i), "m");
    const auto n = static_cast<std::uint32_t>(h.size());
    burst += std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                         static_cast<char>(n >> 24)} +
             h;
  }
  c.send_raw(burst);
  for (int i = 1; i <= 5; ++i) {
    auto r = c.read_reply();
    ASSERT_TRUE(r);
    EXPECT_EQ(json::parse(r->header)["result"], i);
  }
  EXPECT_FALSE(overlapped);
}

TEST(Server, The33rdConnectionIsClosedWithoutAByte) {
  test::Server server;
  std::vector<Client> clients;
  for (int i = 0; i < 32; ++i) {
    clients.emplace_back(server.path());
    // A reply proves that the connection holds a permit.
    clients.back().send_frame(test::request(static_cast<std::uint64_t>(i), "status"));
    ASSERT_TRUE(clients.back().read_reply()) << i;
  }
  Client extra(server.path());
  ASSERT_TRUE(extra.connected());
  EXPECT_TRUE(extra.closed_without_bytes());

  // Once one closes, a new connection is served (its permit returns when its task ends).
  clients.front().close();
  bool served = false;
  for (int attempt = 0; attempt < 200 && !served; ++attempt) {
    Client next(server.path());
    next.send_frame(test::request(99, "status"));
    served = next.read_reply().has_value();
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(served);
}

TEST(Server, ViewerRequestsAreHandedOverWithTheirTarget) {
  std::promise<macos::stream::Target> handed;
  ipc::set_viewer_session([&](ipc::Stream stream, macos::stream::Target target, std::string) -> asio::awaitable<void> {
    handed.set_value(target);
    // The session owns the connection: it writes its own protocol on it.
    const char hello[] = "VIEW";
    std::error_code ec;
    stream.write_some(asio::buffer(hello, 4), ec);
    co_return;
  });
  test::Server server;
  Client c(server.path());
  c.send_frame(R"({"id":5,"method":"viewer","params":{"window":77,"size":"expanded"}})");
  EXPECT_EQ(header_of(c), R"({"bodies":[],"id":5,"result":{}})");
  auto target = handed.get_future().get();
  ASSERT_TRUE(target.has_value());
  EXPECT_EQ(target->id, 77u);
  char buf[4];
  ASSERT_EQ(::recv(c.fd(), buf, 4, MSG_WAITALL), 4);
  EXPECT_EQ(std::string(buf, 4), "VIEW");
  EXPECT_TRUE(c.wait_closed(std::chrono::seconds(10)));

  // Params that are no viewer target go to the dispatcher like any request.
  Client d(server.path());
  d.send_frame(R"({"id":6,"method":"viewer","params":{"window":0}})");
  EXPECT_EQ(header_of(d), R"({"bodies":[],"id":6,"result":{"echo":"viewer","params":{"window":0}}})");
  ipc::set_viewer_session(nullptr);
}

TEST(Server, AViewerSessionKeepsItsConnectionPermit) {
  ipc::set_viewer_session([](ipc::Stream stream, macos::stream::Target, std::string) -> asio::awaitable<void> {
    // The session lasts until the viewer hangs up.
    char byte;
    auto reading = stream.async_read_some(asio::buffer(&byte, 1), asio::experimental::as_tuple(asio::use_awaitable));
    co_await std::move(reading);
  });
  test::Server server;
  Client viewer(server.path());
  viewer.send_frame(R"({"id":1,"method":"viewer","params":{}})");
  ASSERT_EQ(header_of(viewer), R"({"bodies":[],"id":1,"result":{}})");
  std::vector<Client> clients;
  for (int i = 0; i < 31; ++i) {
    clients.emplace_back(server.path());
    clients.back().send_frame(test::request(static_cast<std::uint64_t>(i), "status"));
    ASSERT_TRUE(clients.back().read_reply()) << i;
  }
  Client extra(server.path());
  EXPECT_TRUE(extra.closed_without_bytes());
  ipc::set_viewer_session(nullptr);
}

TEST(Server, AFailureThatEscapesAConnectionClosesItAndReturnsItsPermit) {
  // No time limit runs while a request is dispatched or a viewer session runs, so a throw there
  // must still end the connection rather than leave it waiting for a deadline that never comes.
  ipc::set_viewer_session([](ipc::Stream, macos::stream::Target, std::string) -> asio::awaitable<void> {
    throw std::runtime_error("viewer broke");
    co_return;
  });
  test::Server server([](ipc::Runtime&, const ipc::Request& r) -> asio::awaitable<Result<ipc::Reply>> {
    if (r.method == "throw-other") throw 7;
    co_return ipc::Reply{json{{"echo", r.method}}, {}};
  });
  Client thrower(server.path());
  thrower.send_frame(test::request(1, "throw-other"));
  EXPECT_TRUE(thrower.wait_closed(std::chrono::seconds(5)));
  // More sessions fail than there are permits: each one's permit comes back.
  for (std::size_t i = 0; i <= ipc::CONNECTION_PERMITS; ++i) {
    Client viewer(server.path());
    viewer.send_frame(R"({"id":1,"method":"viewer","params":{}})");
    ASSERT_EQ(header_of(viewer), R"({"bodies":[],"id":1,"result":{}})") << i;
    EXPECT_TRUE(viewer.wait_closed(std::chrono::seconds(5))) << i;
  }
  Client after(server.path());
  after.send_frame(test::request(2, "status"));
  EXPECT_EQ(header_of(after), R"({"bodies":[],"id":2,"result":{"echo":"status"}})");
  ipc::set_viewer_session(nullptr);
}

// Time limits run on the process clock: a manual clock drives them without real waiting.
class ServerTime : public ::testing::Test {
 protected:
  void SetUp() override { clock_ = platform::clock::install_manual(platform::clock::Instant{} + std::chrono::hours(1)); }
  void TearDown() override { platform::clock::uninstall_manual(); }

  // Advances one second at a time until the connection ends; the count of seconds it took.
  int seconds_until_closed(Client& c, int most = 30) {
    for (int s = 1; s <= most; ++s) {
      clock_->advance(std::chrono::seconds(1));
      if (c.wait_closed(std::chrono::milliseconds(250))) return s;
    }
    return -1;
  }

  std::shared_ptr<platform::clock::Manual> clock_;
};

TEST_F(ServerTime, IdleAndPartialRequestsAreClosedAfterTenSeconds) {
  test::Server server;
  Client idle(server.path());
  const int idle_after = seconds_until_closed(idle);
  EXPECT_GE(idle_after, 10);
  EXPECT_LE(idle_after, 12);

  Client partial(server.path());
  partial.send_frame(test::request(1, "status"));
  ASSERT_TRUE(partial.read_reply());
  partial.send_raw(std::string("\x20\x00\x00\x00{\"id\":2", 11));
  const int partial_after = seconds_until_closed(partial);
  EXPECT_GE(partial_after, 10);
  EXPECT_LE(partial_after, 12);
}

TEST_F(ServerTime, AReaderThatStopsReadingLosesTheConnectionAfterTenSeconds) {
  constexpr std::size_t BODY = 8 << 20;
  test::Server server([](ipc::Runtime&, const ipc::Request&) -> asio::awaitable<Result<ipc::Reply>> {
    ipc::Reply reply{json::object(), {}};
    reply.bodies.push_back({"screenshot", std::vector<std::uint8_t>(BODY)});
    co_return reply;
  });
  Client c(server.path());
  c.send_frame(test::request(1, "observe"));
  // Nothing is read while the clock passes the write limit: the write stalls, then is given up.
  for (int s = 0; s < 20; ++s) {
    clock_->advance(std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  auto received = c.drain_until_closed(std::chrono::seconds(10));
  ASSERT_TRUE(received.has_value());
  EXPECT_LT(*received, BODY);
}

}  // namespace

namespace {

// A permit assigned over another gives the one it held back; moves keep exactly one hold.
TEST(Permits, AssignmentGivesTheHeldPlaceBackAndMovesKeepOne) {
  auto places = std::make_shared<ipc::Permits>(2);
  auto a = ipc::Permits::try_acquire(places);
  auto b = ipc::Permits::try_acquire(places);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(ipc::Permits::try_acquire(places));
  *a = std::move(*b);  // a's own place goes back, b's moves into a
  EXPECT_EQ(places->available(), 1u);
  auto& same = *a;
  *a = std::move(same);  // assigning a permit to itself keeps it
  EXPECT_EQ(places->available(), 1u);
  {
    ipc::Permits::Permit c = std::move(*a);
    b.reset();  // a moved-from permit holds nothing
    EXPECT_EQ(places->available(), 1u);
  }
  EXPECT_EQ(places->available(), 2u);
  a.reset();
  EXPECT_EQ(places->available(), 2u);
}

}  // namespace
