// The general pasteboard of the simulated desktop, and applications pasting from it on Command-V.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "../sim/events/routes.h"
#include "platform/ax.h"
#include "platform/clock.h"
#include "platform/events.h"
#include "platform/pasteboard.h"
#include "platform/world.h"
#include "support/spin.h"
#include "support/world_lookup.h"

namespace platform {
namespace {

using namespace std::chrono_literals;
using platform::testing::pid_of;
namespace pb = platform::pasteboard;
namespace pe = platform::events;

class Pasteboard : public ::testing::Test {
 protected:
  void SetUp() override {
    world::reset();
    clock_ = clock::install_manual(clock::Instant{} + 1h);
  }
  void TearDown() override {
    clock::uninstall_manual();
    world::reset();
  }
  std::shared_ptr<clock::Manual> clock_;
};

TEST_F(Pasteboard, OnlyClearsAndWritesMoveTheChangeCount) {
  auto& board = *pb::general();
  const auto start = pb::change_count(board);
  EXPECT_FALSE(pb::items(board)) << "an empty pasteboard lists no items";

  EXPECT_EQ(pb::clear_contents(board), start + 1);
  ASSERT_TRUE(pb::set_string(board, "one", pb::PLAIN_TEXT));
  auto item = pb::new_item();
  ASSERT_TRUE(pb::set_data(*item, {0x00, 0xff}, "public.png"));
  ASSERT_TRUE(pb::write_objects(board, {item}));
  const auto written = pb::change_count(board);
  EXPECT_EQ(written, start + 3);

  const auto listed = pb::items(board);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ(pb::types(*(*listed)[1]), std::vector<std::string>{"public.png"});
  EXPECT_EQ(pb::data_for_type(*(*listed)[1], "public.png"), (pb::Bytes{0x00, 0xff}));
  EXPECT_EQ(pb::data_for_type(*(*listed)[1], "public.tiff"), std::nullopt);
  EXPECT_EQ(pb::string_for_type(board, pb::PLAIN_TEXT), "one");
  EXPECT_EQ(pb::change_count(board), written) << "reading moves nothing";

  // An item listed before another process wrote keeps what it held.
  world::change([](world::World& w) { w.pasteboard.writers.push_back({"items", 1, {world::text_item("theirs")}}); });
  const auto stale = pb::items(board);
  EXPECT_EQ(pb::change_count(board), written + 1);
  EXPECT_EQ(pb::data_for_type(*(*stale)[0], pb::PLAIN_TEXT), (pb::Bytes{'o', 'n', 'e'}));
  EXPECT_EQ(pb::string_for_type(board, pb::PLAIN_TEXT), "theirs");
}

TEST_F(Pasteboard, CommandVPastesThePlainTextIntoTheFocusedField) {
  struct Case {
    const char* what;
    std::optional<std::int64_t> paste_ms;
    std::uint64_t flags;
    std::string gained;  // by Notes's text once the delay has passed
  };
  const Case cases[] = {
      {"at once", 0, pe::flag::COMMAND, "copied ✓"},
      {"after the application's delay", 400, pe::flag::COMMAND, "copied ✓"},
      {"an application that never pastes", std::nullopt, pe::flag::COMMAND, ""},
      {"control-command-V is another shortcut", 0, pe::flag::COMMAND | pe::flag::CONTROL, ""},
      {"V alone types a v", 0, 0, "v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    world::reset();
    const pid_t notes = pid_of("com.apple.Notes");
    const auto area = *sim::ax::find(notes, "AXTextArea");
    const auto value = [&] {
      ax::Ref out;
      ax::copy_attribute_value(sim::ax::element(notes, area), "AXValue", out);
      return ax::string_utf8(out).value_or("(none)");
    };
    world::change([&](world::World& w) {
      world::copy_to(w.pasteboard, {world::text_item("copied ✓")});
      world::find_process(w, notes)->paste_ms = c.paste_ms;
    });
    const auto count = world::snapshot().pasteboard.change_count;
    const auto before = value();

    auto v = *pe::create_keyboard(nullptr, 9, true);
    v.flags = c.flags;
    sim::events::deliver_to_pid(notes, v);
    if (c.paste_ms && *c.paste_ms > 0) {
      EXPECT_EQ(value(), before) << "not before the delay";
      clock_->advance(std::chrono::milliseconds(*c.paste_ms));
      platform::testing::spin_until([&] { return value() != before; });
    }
    EXPECT_EQ(value(), before + c.gained);
    EXPECT_EQ(world::snapshot().pasteboard.change_count, count) << "pasting reads without writing";
  }
}

}  // namespace
}  // namespace platform
