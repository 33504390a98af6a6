#include "error.h"

#include <gtest/gtest.h>

namespace {

using error::Code;
using error::Error;

TEST(Error, NamesAndWireNames) {
  EXPECT_EQ(error::name(Code::BadRequest), "BadRequest");
  EXPECT_EQ(error::wire_name(Code::BadRequest), "bad_request");
  EXPECT_EQ(error::name(Code::UnsupportedInBackground), "UnsupportedInBackground");
  EXPECT_EQ(error::wire_name(Code::UnsupportedInBackground), "unsupported_in_background");
  EXPECT_EQ(error::wire_name(Code::Internal), "internal");
  EXPECT_EQ(static_cast<int>(Code::Internal), 26);
}

TEST(Error, TextForm) {
  Error e(Code::StaleTarget, "Target process identity or window bounds changed");
  e.index = 3;
  e.os_status = -25204;
  e.record_on_demand().executed = 2;
  EXPECT_EQ(error::to_string(e), "StaleTarget: Target process identity or window bounds changed");
}

TEST(Error, JsonForms) {
  struct Case {
    const char* what;
    std::function<Error()> make;
    const char* json;
  };
  const Case cases[] = {
      {"plain", [] { return Error(Code::Busy, "x"); }, R"({"code":"busy","context":"x"})"},
      {"os status never written",
       [] {
         Error e(Code::AccessibilityFailed, "x");
         e.os_status = -25200;
         return e;
       },
       R"({"code":"accessibility_failed","context":"x"})"},
      {"default record",
       [] {
         Error e(Code::Stopped, "x");
         e.record_on_demand();
         return e;
       },
       R"({"code":"stopped","context":"x","executed":0})"},
      {"full record, bodies left out",
       [] {
         Error e(Code::Paused, "x");
         e.index = 1;
         auto& r = e.record_on_demand();
         r.executed = 1;
         r.delivered = error::Delivered::Partial;
         r.epoch = 7;
         r.observation = nlohmann::json{{"b", 1}, {"a", 2}};
         r.bodies.push_back({"screenshot", {1, 2, 3}});
         return e;
       },
       R"({"code":"paused","context":"x","delivered":"partial","epoch":7,"executed":1,"index":1,"observation":{"a":2,"b":1}})"},
      {"null values kept, effects when present",
       [] {
         Error e(Code::Stopped, "x");
         auto& r = e.record_on_demand();
         r.effects = {"typed"};
         r.observation = nullptr;
         r.handled = nullptr;
         return e;
       },
       R"({"code":"stopped","context":"x","effects":["typed"],"executed":0,"handled":null,"observation":null})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error::to_json(c.make()).dump(), c.json) << c.what;
  }
}

TEST(Error, CopyKeepsRecordAndOnDemandKeepsExisting) {
  Error e(Code::Stopped, "x");
  e.record_on_demand().executed = 4;
  e.record_on_demand().effects.push_back("a");
  Error copy = e;
  ASSERT_TRUE(copy.record);
  EXPECT_NE(copy.record.get(), e.record.get());
  EXPECT_EQ(copy.record->executed, 4u);
  EXPECT_EQ(copy.record->effects.size(), 1u);
}

}  // namespace
