// The general pasteboard of the simulated desktop, over world::Pasteboard.
#include "platform/pasteboard.h"

#include <algorithm>
#include <utility>

#include "platform/faults.h"
#include "reads.h"
#include "platform/world.h"

namespace platform::pasteboard {

// This process owns the pasteboard from its clear until another process writes: as the platform
// does, its writes are refused once the change count moved past the one it last left.
class Pasteboard {
 public:
  std::optional<std::int64_t> owned;
};

class Item {
 public:
  std::vector<std::pair<std::string, std::optional<Bytes>>> types;
};

}  // namespace platform::pasteboard

namespace platform::world {

std::optional<std::string> plain_text(const Pasteboard& board) {
  for (const auto& item : board.items)
    for (const auto& [type, data] : item.types)
      if (type == pasteboard::PLAIN_TEXT) {
        if (!data) return std::nullopt;
        return std::string(data->begin(), data->end());
      }
  return std::nullopt;
}

PasteboardItem text_item(std::string_view text) {
  return PasteboardItem{{{std::string(pasteboard::PLAIN_TEXT), std::vector<std::uint8_t>(text.begin(), text.end())}}};
}

std::int64_t copy_to(Pasteboard& board, std::vector<PasteboardItem> items) {
  board.items = std::move(items);
  return ++board.change_count;
}

}  // namespace platform::world

namespace platform::pasteboard {

using world::World;
using sim::pasteboard::count_call;

namespace {

bool awaited(const World& w, std::string_view call) {
  return std::any_of(w.pasteboard.writers.begin(), w.pasteboard.writers.end(),
                     [&](const world::PasteboardWriter& p) { return p.call == call; });
}

// A call that only reads: the world changes only when another process writes right after it.
template <typename F>
auto reading(std::string_view call, F&& f) {
  using R = decltype(f(std::declval<const World&>()));
  auto [answer, hooked] = world::read([&](const World& w) { return std::pair<R, bool>{f(w), awaited(w, call)}; });
  if (hooked) world::change([&](World& w) { count_call(w, call); });
  return answer;
}

template <typename F>
auto writing(std::string_view call, F&& f) {
  return world::change([&](World& w) {
    auto answer = f(w);
    count_call(w, call);
    return answer;
  });
}

world::PasteboardItem as_world(const Item& item) {
  world::PasteboardItem out;
  for (const auto& [type, data] : item.types) out.types.emplace_back(type, data);
  return out;
}

}  // namespace

std::shared_ptr<Pasteboard> general() {
  static const auto board = std::make_shared<Pasteboard>();
  return board;
}

std::int64_t change_count(Pasteboard&) {
  return reading("change_count", [](const World& w) { return w.pasteboard.change_count; });
}

std::optional<std::vector<std::shared_ptr<Item>>> items(Pasteboard&) {
  return reading("items", [](const World& w) {
    std::optional<std::vector<std::shared_ptr<Item>>> out;
    if (w.pasteboard.items.empty()) return out;  // as the platform answers an empty pasteboard
    out.emplace();
    for (const auto& item : w.pasteboard.items) {
      auto read = std::make_shared<Item>();
      for (const auto& [type, data] : item.types) read->types.emplace_back(type, data);
      out->push_back(std::move(read));
    }
    return out;
  });
}

std::int64_t clear_contents(Pasteboard& board) {
  return writing("clear_contents", [&](World& w) {
    w.pasteboard.items.clear();
    board.owned = ++w.pasteboard.change_count;
    return w.pasteboard.change_count;
  });
}

bool set_string(Pasteboard& board, std::string_view text, std::string_view type) {
  if (faults::check("pasteboard_set_string")) {
    world::change([&](World& w) { count_call(w, "set_string"); });
    return false;
  }
  return writing("set_string", [&](World& w) {
    if (board.owned != w.pasteboard.change_count) return false;
    auto& items = w.pasteboard.items;
    if (items.empty()) items.emplace_back();
    auto& types = items.front().types;
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    auto at = std::find_if(types.begin(), types.end(), [&](const auto& t) { return t.first == type; });
    if (at != types.end()) at->second = std::move(bytes);
    else types.emplace_back(std::string(type), std::move(bytes));
    board.owned = ++w.pasteboard.change_count;
    return true;
  });
}

std::optional<std::string> string_for_type(Pasteboard&, std::string_view type) {
  return reading("string_for_type", [&](const World& w) -> std::optional<std::string> {
    if (w.pasteboard.read_back) return w.pasteboard.read_back;
    for (const auto& item : w.pasteboard.items)
      for (const auto& [name, data] : item.types)
        if (name == type) return data ? std::optional<std::string>(std::string(data->begin(), data->end())) : std::nullopt;
    return std::nullopt;
  });
}

bool write_objects(Pasteboard& board, const std::vector<std::shared_ptr<Item>>& written) {
  if (faults::check("pasteboard_write_objects")) {
    world::change([&](World& w) { count_call(w, "write_objects"); });
    return false;
  }
  return writing("write_objects", [&](World& w) {
    if (written.empty()) return true;
    if (board.owned != w.pasteboard.change_count) return false;
    for (const auto& item : written) w.pasteboard.items.push_back(as_world(*item));
    board.owned = ++w.pasteboard.change_count;
    return true;
  });
}

std::vector<std::string> types(const Item& item) {
  return reading("types", [&](const World&) {
    std::vector<std::string> out;
    for (const auto& [type, data] : item.types) out.push_back(type);
    return out;
  });
}

std::optional<Bytes> data_for_type(const Item& item, std::string_view type) {
  return reading("data_for_type", [&](const World&) -> std::optional<Bytes> {
    for (const auto& [name, data] : item.types)
      if (name == type) return data;
    return std::nullopt;
  });
}

std::shared_ptr<Item> new_item() {
  return reading("new_item", [](const World&) { return std::make_shared<Item>(); });
}

bool set_data(Item& item, const Bytes& data, std::string_view type) {
  const bool refused = faults::check("pasteboard_set_data").has_value();
  reading("set_data", [](const World&) { return 0; });
  if (refused) return false;
  auto at = std::find_if(item.types.begin(), item.types.end(), [&](const auto& t) { return t.first == type; });
  if (at != item.types.end()) at->second = data;
  else item.types.emplace_back(std::string(type), data);
  return true;
}

}  // namespace platform::pasteboard

namespace platform::sim::pasteboard {

// The writers waiting for this call count it; those whose turn it is write now.
void count_call(world::World& w, std::string_view call) {
  auto& writers = w.pasteboard.writers;
  for (auto it = writers.begin(); it != writers.end();) {
    if (it->call != call || --it->at > 0) {
      ++it;
      continue;
    }
    auto items = std::move(it->items);
    it = writers.erase(it);
    world::copy_to(w.pasteboard, std::move(items));
  }
}

std::optional<std::string> read_for_paste(world::World& w) {
  auto text = world::plain_text(w.pasteboard);
  count_call(w, "paste");
  return text;
}

}  // namespace platform::sim::pasteboard
