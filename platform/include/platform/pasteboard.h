// The general pasteboard: items of typed data shared by every process, and the change count that
// tells a process whether someone else wrote since it last looked.
//
// Calls answer at once on any thread. The change count moves with every clear and every write
// (this process's or another's) and never with a read. Items read from the pasteboard keep what
// they held when they were listed.
//
// Fault names (platform/faults.h): "pasteboard_set_string", "pasteboard_set_data" and
// "pasteboard_write_objects"; a fail fault makes the call refuse (answer false) without a change.
// The simulated desktop's other knobs live on world::Pasteboard (platform/world.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::pasteboard {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view PLAIN_TEXT = "public.utf8-plain-text";

// A pasteboard; the general one is the only one the server uses.
class Pasteboard;
// An item: read from a pasteboard (its types and their data as listed), or made new to be written.
class Item;

std::shared_ptr<Pasteboard> general();

std::int64_t change_count(Pasteboard& board);
// The items in pasteboard order; none when the pasteboard has no item list (an empty one may be
// either none or an empty list).
std::optional<std::vector<std::shared_ptr<Item>>> items(Pasteboard& board);
// Removes every item and takes the pasteboard; answers the new change count.
std::int64_t clear_contents(Pasteboard& board);
// Writes the text under the type into the first item (a new one when there is none). Refused
// when another process wrote since this one cleared or last wrote.
bool set_string(Pasteboard& board, std::string_view text, std::string_view type);
// The text under the type in the first item that has the type; none when no item has it or its
// data cannot be read.
std::optional<std::string> string_for_type(Pasteboard& board, std::string_view type);
// Adds the items after those on the pasteboard; true when there are none. Refused as set_string is.
bool write_objects(Pasteboard& board, const std::vector<std::shared_ptr<Item>>& items);

// The item's types in its own order.
std::vector<std::string> types(const Item& item);
// The data under the type; none when the item lacks the type or only promises its data.
std::optional<Bytes> data_for_type(const Item& item, std::string_view type);
// A new item for write_objects.
std::shared_ptr<Item> new_item();
// Sets the item's data under the type (replacing data it had there).
bool set_data(Item& item, const Bytes& data, std::string_view type);

}  // namespace platform::pasteboard
