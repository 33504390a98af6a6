#include <gtest/gtest.h>

#include <map>
#include <string>

#include "ipc/reply.h"
#include "ipc/request.h"

namespace {

using nlohmann::json;

TEST(Request, AcceptedShapes) {
  struct Case {
    const char* header;
    std::uint64_t id;
    const char* method;
    const char* params;
  };
  const Case cases[] = {
      {R"({"id":7,"method":"status"})", 7, "status", "{}"},
      {R"([7,"status"])", 7, "status", "{}"},
      {R"([7,"status",null])", 7, "status", "null"},
      {R"([7,"observe",{"a":1},[]])", 7, "observe", R"({"a":1})"},
      {R"({"bodies":[],"params":[1,2],"method":"m","id":18446744073709551615})", 18446744073709551615u, "m", "[1,2]"},
      {R"({"id":0,"method":"","params":null})", 0, "", "null"},
      // Only the header's own keys must be unique; inside params the last value wins.
      {R"({"id":7,"method":"m","params":{"a":1,"b":{"c":1,"c":2},"a":3}})", 7, "m", R"({"a":3,"b":{"c":2}})"},
      {R"([7,"m",{"id":1,"id":2}])", 7, "m", R"({"id":2})"},
  };
  for (const auto& c : cases) {
    auto r = ipc::parse_request(c.header);
    ASSERT_TRUE(r) << c.header;
    EXPECT_EQ(r->id, c.id) << c.header;
    EXPECT_EQ(r->method, c.method) << c.header;
    EXPECT_EQ(r->params.dump(), c.params) << c.header;
    EXPECT_TRUE(r->bodies.is_array()) << c.header;
  }
}

TEST(Request, MalformedHeaders) {
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const std::string cases[] = {
      R"({"id":7,"method":"status","extra":1})",
      R"({"method":"status"})",
      R"({"id":7})",
      R"({"id":-1,"method":"status"})",
      R"({"id":1.5,"method":"status"})",
      R"({"id":7.0,"method":"status"})",
      R"({"id":18446744073709551616,"method":"status"})",
      R"({"id":"7","method":"status"})",
      R"({"id":7,"method":5})",
      R"({"id":7,"id":8,"method":"status"})",
      R"({"id":7,"method":"status","bodies":null})",
      R"({"id":7,"method":"status","bodies":{}})",
      R"([7])",
      R"([7,"status",{},[],5])",
      R"([7,"status",{},null])",
      R"("status")",
      R"({"id":7,"method":"status"} x)",
      R"({"id":7,"method":"st)" "\xff" R"("})",
      R"({"id":7,"method":"status","params":)" + deep + "}",
      "",
      // A header is all of its bytes: a NUL does not end it early.
      std::string(R"({"id":7,"method":"status"})") + '\0',
      std::string(R"({"id":7,"method":"status"})") + '\0' + R"({"id":8,"method":"stop"})",
      std::string(R"({"id":7,"method":"status","params":{"a":1)") + '\0' + "}}",
  };
  for (const auto& c : cases) {
    auto r = ipc::parse_request(c);
    ASSERT_FALSE(r) << c;
    EXPECT_EQ(r.error().code, error::Code::BadRequest);
    EXPECT_EQ(r.error().context, "Malformed or oversized request header");
  }
}

TEST(Request, NestingUpToTheCapIsServed) {
  const std::string params = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(ipc::parse_request(R"({"id":1,"method":"m","params":)" + params + "}"));
}

TEST(Reply, SuccessIsCompactSortedAndDescribesBodies) {
  ipc::Reply reply{json{{"zeta", 1}, {"Alpha", json{{"b", 2}, {"a", 1}}}, {"alpha", nullptr}}, {}};
  reply.bodies.push_back({"screenshot", {1, 2, 3}});
  reply.bodies.push_back({"icon", std::vector<std::uint8_t>()});
  auto e = ipc::encode_reply(42, std::move(reply), "observe");
  EXPECT_EQ(e.header,
            R"({"bodies":[{"length":3,"role":"screenshot"},{"length":0,"role":"icon"}],"id":42,)"
            R"("result":{"Alpha":{"a":1,"b":2},"alpha":null,"zeta":1}})");
  ASSERT_EQ(e.bodies.size(), 2u);
  EXPECT_EQ(e.bodies[0], (error::Body{"screenshot", {1, 2, 3}}));
}

TEST(Reply, FailureCarriesRecordBodies) {
  error::Error err(error::Code::Stopped, "Stopped by the person");
  err.index = 2;
  auto& record = err.record_on_demand();
  record.executed = 2;
  record.bodies.push_back({"screenshot", {9, 9}});
  auto e = ipc::encode_reply(5, fail(std::move(err)), "run_actions");
  EXPECT_EQ(e.header,
            R"({"bodies":[{"length":2,"role":"screenshot"}],"error":{"code":"stopped","context":"Stopped by the person",)"
            R"("executed":2,"index":2},"id":5})");
  ASSERT_EQ(e.bodies.size(), 1u);
}

TEST(Reply, InvalidUtf8IsReplacedNotFatal) {
  ipc::Reply reply{json{{"title", std::string("a\xff" "b")}}, {}};
  auto e = ipc::encode_reply(1, std::move(reply), "observe");
  EXPECT_EQ(e.header, "{\"bodies\":[],\"id\":1,\"result\":{\"title\":\"a\xEF\xBF\xBD" "b\"}}");
}

TEST(Reply, BodyLimitIsInclusive) {
  ipc::Reply exact{json::object(), {}};
  exact.bodies.push_back({"a", std::vector<std::uint8_t>(ipc::MAX_REPLY_BODIES - 1)});
  exact.bodies.push_back({"b", std::vector<std::uint8_t>(1)});
  auto ok = ipc::encode_reply(3, std::move(exact), "icon");
  EXPECT_EQ(ok.bodies.size(), 2u);

  ipc::Reply over{json::object(), {}};
  over.bodies.push_back({"a", std::vector<std::uint8_t>(ipc::MAX_REPLY_BODIES + 1)});
  auto e = ipc::encode_reply(3, std::move(over), "icon");
  EXPECT_EQ(e.header, R"({"bodies":[],"error":{"code":"too_large","context":"Reply bodies exceed 32 MiB"},"id":3})");
  EXPECT_TRUE(e.bodies.empty());
}

TEST(Reply, HeaderLimitIsInclusive) {
  // {"bodies":[],"id":1,"result":"…"} is 32 bytes around the string's contents.
  const std::size_t frame = std::string(R"({"bodies":[],"id":1,"result":""})").size();
  auto exact = ipc::encode_reply(1, ipc::Reply{std::string(ipc::MAX_REPLY_HEADER - frame, 'x'), {}}, "status");
  EXPECT_EQ(exact.header.size(), ipc::MAX_REPLY_HEADER);
  auto over = ipc::encode_reply(1, ipc::Reply{std::string(ipc::MAX_REPLY_HEADER - frame + 1, 'x'), {}}, "status");
  EXPECT_EQ(over.header, R"({"bodies":[],"error":{"code":"too_large","context":"Response JSON exceeds 1 MiB"},"id":1})");
}

error::Error failed_batch(std::size_t observation_bytes, std::size_t body_bytes) {
  error::Error err(error::Code::Paused, "The person moved the pointer");
  err.index = 1;
  auto& r = err.record_on_demand();
  r.executed = 1;
  r.delivered = error::Delivered::Partial;
  r.effects = {"pressed shift"};
  r.epoch = 12;
  r.observation = json{{"tree", std::string(observation_bytes, 'n')}};
  r.handled = json{{"keys", json::array({"shift"})}, {"pid", 4}};
  r.bodies.push_back({"screenshot", std::vector<std::uint8_t>(body_bytes)});
  return err;
}

TEST(Reply, OversizedFailureKeepsWhatThePersonNeedsBack) {
  // Bodies over the limit: the bodies go, the record stays.
  auto big_bodies = ipc::encode_reply(9, fail(failed_batch(10, ipc::MAX_REPLY_BODIES + 1)), "run_actions");
  EXPECT_TRUE(big_bodies.bodies.empty());
  EXPECT_EQ(big_bodies.header,
            R"({"bodies":[],"error":{"code":"paused","context":"The person moved the pointer","delivered":"partial",)"
            R"("effects":["pressed shift"],"epoch":12,"executed":1,"handled":{"keys":["shift"],"pid":4},"index":1,)"
            R"("observation":{"tree":"nnnnnnnnnn"}},"id":9})");

  // Header over the limit: too_large, the observation goes, held input stays.
  auto big_header = ipc::encode_reply(9, fail(failed_batch(ipc::MAX_REPLY_HEADER, 10)), "run_actions");
  EXPECT_TRUE(big_header.bodies.empty());
  EXPECT_EQ(big_header.header,
            R"({"bodies":[],"error":{"code":"too_large","context":"Response JSON exceeds 1 MiB","delivered":"partial",)"
            R"("effects":["pressed shift"],"epoch":12,"executed":1,"handled":{"keys":["shift"],"pid":4}},"id":9})");
}

TEST(Reply, OversizedBatchSuccessKeepsHeldInput) {
  ipc::Reply reply{json{{"executed", 3},
                        {"error", nullptr},
                        {"epoch", 8},
                        {"handled", json{{"pid", 4}}},
                        {"observation", json{{"tree", "t"}}}},
                   {}};
  reply.bodies.push_back({"screenshot", std::vector<std::uint8_t>(ipc::MAX_REPLY_BODIES + 1)});
  auto e = ipc::encode_reply(2, std::move(reply), "run_actions");
  EXPECT_EQ(e.header,
            R"({"bodies":[],"error":{"code":"too_large","context":"Reply bodies exceed 32 MiB","epoch":8,"executed":3,)"
            R"("handled":{"pid":4}},"id":2})");
}

TEST(Reply, OnlyABatchSuccessKeepsWhatItDidWhenTooLarge) {
  // An observation's epoch names a tree the agent never got, and it executed nothing: other
  // methods' oversized replies are the bare error.
  const json result = {{"epoch", 5}, {"executed", 0}, {"handled", json{{"pid", 4}}}, {"tree", "t"}};
  struct Case {
    const char* method;
    bool big_header;  // else big bodies
    std::string header;
  };
  const Case cases[] = {
      {"observe", false, R"({"bodies":[],"error":{"code":"too_large","context":"Reply bodies exceed 32 MiB"},"id":2})"},
      {"observe", true, R"({"bodies":[],"error":{"code":"too_large","context":"Response JSON exceeds 1 MiB"},"id":2})"},
      {"run_actions", true,
       R"({"bodies":[],"error":{"code":"too_large","context":"Response JSON exceeds 1 MiB","epoch":5,"executed":0,)"
       R"("handled":{"pid":4}},"id":2})"},
  };
  for (const auto& c : cases) {
    ipc::Reply reply{result, {}};
    if (c.big_header) {
      reply.result["tree"] = std::string(ipc::MAX_REPLY_HEADER, 't');
    } else {
      reply.bodies.push_back({"screenshot", std::vector<std::uint8_t>(ipc::MAX_REPLY_BODIES + 1)});
    }
    auto e = ipc::encode_reply(2, std::move(reply), c.method);
    EXPECT_EQ(e.header, c.header) << c.method;
    EXPECT_TRUE(e.bodies.empty());
  }
}

TEST(Reply, WrittenMembersGoInKeyOrder) {
  // The header is the same as with the written members parsed into the result.
  struct Case {
    const char* what;
    json result;
    std::map<std::string, std::string> written;
  };
  const Case cases[] = {
      {"first, between and last", json{{"b", 1}, {"d", json{{"y", 2}, {"x", 1}}}},
       {{"a", R"({"n":[1,2]})"}, {"c", "null"}, {"e", R"("t")"}}},
      {"alone", json::object(), {{"tree", R"({"nodes":[]})"}}},
      {"replaces a member of the same key", json{{"tree", "old"}, {"z", false}}, {{"tree", "[]"}}},
      {"unicode keys sort by bytes", json{{"\u00e9", 1}, {"Z", 2}}, {{"a", "3"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ipc::Reply split{c.result, {}, c.written};
    split.bodies.push_back({"screenshot", {1, 2}});
    ipc::Reply whole{c.result, {}};
    whole.bodies.push_back({"screenshot", {1, 2}});
    whole.result = ipc::whole_result(split);
    auto a = ipc::encode_reply(7, std::move(split), "observe");
    auto b = ipc::encode_reply(7, std::move(whole), "observe");
    EXPECT_EQ(a.header, b.header);
    EXPECT_EQ(a.bodies.size(), 1u);
  }

  // The header limit counts the written text; a batch still keeps what it did.
  ipc::Reply big{json{{"epoch", 5}, {"executed", 2}}, {}, {{"tree", '"' + std::string(ipc::MAX_REPLY_HEADER, 't') + '"'}}};
  EXPECT_EQ(ipc::encode_reply(2, std::move(big), "run_actions").header,
            R"({"bodies":[],"error":{"code":"too_large","context":"Response JSON exceeds 1 MiB","epoch":5,"executed":2},"id":2})");
}

TEST(Reply, LengthPrefixIsLittleEndian) {
  EXPECT_EQ(ipc::length_prefix(0x01020304), (std::array<std::uint8_t, 4>{4, 3, 2, 1}));
}

}  // namespace
