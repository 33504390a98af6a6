// The paste guard on the simulated general pasteboard: what it saves and gives back, and what it
// does when another process writes at any of its calls or the pasteboard refuses a write.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "macos/input/clipboard.h"
#include "platform/faults.h"
#include "platform/world.h"

// Failures show an item's types and bytes.
namespace platform::world {
void PrintTo(const PasteboardItem& item, std::ostream* out) {
  for (const auto& [type, data] : item.types) {
    *out << type << "=";
    if (!data) *out << "(promised)";
    else for (const auto b : *data) *out << static_cast<int>(b) << ",";
    *out << " ";
  }
}
}  // namespace platform::world

namespace {

namespace cb = macos::clipboard;
namespace world = platform::world;
namespace faults = platform::faults;

using Bytes = std::vector<std::uint8_t>;

const std::string SAVING = "clipboard: another process changed the clipboard while it was being saved; nothing was pasted";
const std::string DIRTY =
    "clipboard: another process took the pasteboard before the paste; nothing was pasted and the clipboard may hold "
    "the text";
const std::string REFUSED = "clipboard: the pasteboard refused the text; nothing was pasted";

world::Pasteboard board() { return world::snapshot().pasteboard; }

void put(std::vector<world::PasteboardItem> items) {
  world::change([&](world::World& w) { world::copy_to(w.pasteboard, std::move(items)); });
}

// A person's copy of rich text: types out of name order, bytes that are not text.
const world::PasteboardItem RICH{{{"public.utf8-plain-text", Bytes{'h', 'i'}},
                                  {"public.rtf", Bytes{'{', '\\', 'r', 't', 'f', '1', 0x00, '}'}},
                                  {"com.example.private", Bytes{0xff, 0x00, 0x7f, 0x80}}}};
const world::PasteboardItem PICTURE{{{"public.png", Bytes{0x89, 'P', 'N', 'G', 0x00, 0x01}}}};

// RICH as it comes back: its types in name order.
const world::PasteboardItem RICH_SORTED{{{"com.example.private", Bytes{0xff, 0x00, 0x7f, 0x80}},
                                         {"public.rtf", Bytes{'{', '\\', 'r', 't', 'f', '1', 0x00, '}'}},
                                         {"public.utf8-plain-text", Bytes{'h', 'i'}}}};

class Clipboard : public ::testing::Test {
 protected:
  void SetUp() override {
    world::reset();
    faults::reset();
  }
  void TearDown() override {
    faults::reset();
    world::reset();
  }
};

TEST_F(Clipboard, ThePersonsItemsComeBackByteForByteAfterThePastedText) {
  struct Case {
    const char* what;
    std::vector<world::PasteboardItem> person;
    std::vector<world::PasteboardItem> back;
  };
  const Case cases[] = {
      {"an empty pasteboard stays empty", {}, {}},
      {"several items, one of several types", {RICH, PICTURE}, {RICH_SORTED, PICTURE}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    world::reset();
    put(c.person);
    const auto before = board().change_count;

    auto guard = cb::Paste::begin("pasted ✓");
    ASSERT_TRUE(guard) << guard.error().context;
    EXPECT_EQ(world::plain_text(board()), "pasted ✓");
    EXPECT_EQ(board().items.size(), 1u) << "the text alone";

    EXPECT_FALSE(guard->restore());
    EXPECT_EQ(board().items, c.back);
    const auto after = board().change_count;
    EXPECT_GT(after, before);

    EXPECT_FALSE(guard->restore()) << "a second restore does nothing";
    EXPECT_EQ(board().change_count, after);
  }
}

TEST_F(Clipboard, ADroppedGuardStillGivesTheClipboardBack) {
  put({PICTURE});
  {
    auto guard = cb::Paste::begin("pasted");
    ASSERT_TRUE(guard) << guard.error().context;
    auto moved = std::move(*guard);  // a moved-from guard writes nothing when it goes
    EXPECT_EQ(world::plain_text(board()), "pasted");
  }
  EXPECT_EQ(board().items, std::vector<world::PasteboardItem>{PICTURE});
}

TEST_F(Clipboard, ATypePromisedWithoutDataRefusesThePasteBeforeTheClipboardIsTouched) {
  put({PICTURE, {{{"public.utf8-plain-text", Bytes{'a'}}, {"com.example.promise", std::nullopt}}}});
  const auto before = board();
  auto guard = cb::Paste::begin("pasted");
  ASSERT_FALSE(guard);
  EXPECT_EQ(guard.error().code, error::Code::Unsupported);
  EXPECT_EQ(guard.error().context, "Clipboard format cannot be saved: paste was not attempted");
  EXPECT_EQ(board(), before);
}

// Another process copies right after one of the guard's calls. Whenever that happens, its copy is
// what the pasteboard holds afterwards: the guard never writes over it.
TEST_F(Clipboard, AnotherWriterAtAnyCallKeepsItsCopy) {
  struct Case {
    const char* call;
    int at;  // counted from the first call of begin; the person's clipboard holds one item of one type
    std::optional<std::string> begin_error;
  };
  const Case cases[] = {
      // While saving.
      {"change_count", 1, SAVING},
      {"items", 1, SAVING},
      {"data_for_type", 1, SAVING},
      // Between clearing and the text's read-back.
      {"clear_contents", 1, DIRTY},
      {"change_count", 3, DIRTY},
      {"set_string", 1, DIRTY},
      {"change_count", 4, DIRTY},
      {"items", 2, DIRTY},
      {"string_for_type", 1, DIRTY},
      // After begin, while the application pastes.
      {"change_count", 5, std::nullopt},
      // While restoring.
      {"change_count", 6, std::nullopt},
      {"items", 3, std::nullopt},
      {"new_item", 1, std::nullopt},
      {"set_data", 1, std::nullopt},
      {"clear_contents", 2, std::nullopt},
      {"change_count", 9, std::nullopt},
      {"write_objects", 1, std::nullopt},
      {"items", 4, std::nullopt},
  };
  const auto other = world::text_item("another application's copy");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " #" + std::to_string(c.at));
    world::reset();
    put({world::text_item("the person's")});
    world::change([&](world::World& w) { w.pasteboard.writers.push_back({c.call, c.at, {other}}); });

    auto guard = cb::Paste::begin("pasted");
    if (c.begin_error) {
      ASSERT_FALSE(guard);
      EXPECT_EQ(guard.error().code, error::Code::InjectionFailed);
      EXPECT_EQ(guard.error().context, *c.begin_error);
    } else {
      ASSERT_TRUE(guard) << guard.error().context;
      EXPECT_TRUE(guard->restore()) << "the clipboard could not be given back";
    }
    EXPECT_TRUE(board().writers.empty()) << "the writer came";
    EXPECT_EQ(board().items, std::vector<world::PasteboardItem>{other});
  }
}

TEST_F(Clipboard, RefusedWritesAreReported) {
  const auto person = world::text_item("the person's");
  struct Case {
    const char* what;
    std::vector<const char*> refused;  // faults armed
    std::optional<std::string> read_back;
    std::optional<std::string> begin_error;
    bool restore_fails = false;
    bool person_back = true;
  };
  const Case cases[] = {
      {"the text refused: the person's item goes back", {"pasteboard_set_string"}, {}, REFUSED},
      {"the text and the person's item refused", {"pasteboard_set_string", "pasteboard_set_data"}, {}, DIRTY, false,
       false},
      // Nobody else wrote, so the person's item goes back although the text did not read back.
      {"the text reads back otherwise, the count unmoved", {}, "something else", REFUSED},
      {"the same, and the person's item refused", {"pasteboard_write_objects"}, "something else", DIRTY, false, false},
      {"the person's item refused when restoring", {"pasteboard_set_data"}, {}, {}, true, false},
      {"the items refused when restoring", {"pasteboard_write_objects"}, {}, {}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    world::reset();
    faults::reset();
    put({person});
    for (const auto* name : c.refused) faults::set(name, faults::Fault::fail(-1));
    world::change([&](world::World& w) { w.pasteboard.read_back = c.read_back; });

    auto guard = cb::Paste::begin("pasted");
    if (c.begin_error) {
      ASSERT_FALSE(guard);
      EXPECT_EQ(guard.error().code, error::Code::InjectionFailed);
      EXPECT_EQ(guard.error().context, *c.begin_error);
    } else {
      ASSERT_TRUE(guard) << guard.error().context;
      EXPECT_EQ(guard->restore(), c.restore_fails);
    }
    if (c.person_back) {
      EXPECT_EQ(board().items, std::vector<world::PasteboardItem>{person});
    } else {
      EXPECT_NE(board().items, std::vector<world::PasteboardItem>{person});
    }
  }
}

}  // namespace
