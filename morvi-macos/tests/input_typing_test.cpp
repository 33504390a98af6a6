// Typing text as key events into a background window of the simulated desktop: Unicode pairs per
// unit, Tab and Return as keys, a held modifier turning letters into keys, and long clusters cut on
// character boundaries.
#include "macos/input/typing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "macos/input/keys.h"
#include "macos/input/runner.h"
#include "platform/clock.h"
#include "platform/sim_control.h"
#include "support/ticker.h"
#include "support/window_batch.h"

namespace {

namespace in = macos::input;
using nlohmann::json;
using namespace std::chrono_literals;
using namespace testing_support;

// Each key event since `since` as "down:text", "up:text", "down#code/flags" or "up#code/flags".
std::vector<std::string> keys_since(std::uint64_t since) {
  std::vector<std::string> out;
  for (const auto& e : events_since(since))
    if (e.contains("key_code")) out.push_back(key_event(e));
  return out;
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class Typing : public NotesBatch {};

TEST_F(Typing, UnitsGoOutAsUnicodePairsAndTabAndReturnAsKeys) {
  testing_support::Ticker ticker(clock_, 1ms);
  const std::string tones = "a" + repeat("\U0001F3FB", 10);  // one unit of 21 code units
  struct Case {
    const char* what;
    std::optional<actions::Key> held;
    std::string text;
    std::vector<std::string> keys;
    std::uint64_t units;
  };
  const Case cases[] = {
      {"tab between letters", std::nullopt, "a\tb",
       {"down:a", "up:a", "down#48/0", "up#48/0", "down:b", "up:b"}, 3},
      {"newline", std::nullopt, "\n", {"down#36/0", "up#36/0"}, 1},
      {"combining mark in one pair", std::nullopt, "e\u0301", {"down:e\u0301", "up:e\u0301"}, 1},
      {"a held shift makes q the key", actions::Key{56, 0x20002}, "q", {"down#12/131074", "up#12/131074"}, 1},
      {"a long cluster is cut between characters", std::nullopt, tones,
       {"down:a" + repeat("\U0001F3FB", 9), "up:a" + repeat("\U0001F3FB", 9), "down:\U0001F3FB", "up:\U0001F3FB"}, 1},
  };
  for (const auto& c : cases) {
    in::Batch batch;
    address_notes(batch);
    if (c.held) {
      ASSERT_TRUE(in::press(batch, {*c.held})) << c.what;
    }
    const auto since = next_event();
    const auto typed = in::type_keys(batch, c.text);
    ASSERT_TRUE(typed) << c.what << ": " << typed.error().context;
    EXPECT_EQ(keys_since(since), c.keys) << c.what;
    EXPECT_EQ(batch.step_typed, c.units) << c.what;
    if (c.held) {
      ASSERT_TRUE(in::lift(batch, {*c.held}));
    }
  }
}

}  // namespace
