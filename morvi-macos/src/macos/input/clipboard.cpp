// The paste guard. The change count is the only sign of other writers, so every write here is
// preceded and followed by a look at it, and a count this guard did not expect ends its writing.
#include "macos/input/clipboard.h"

#include <algorithm>
#include <utility>

namespace macos::clipboard {

namespace pb = platform::pasteboard;

namespace {

constexpr std::string_view REFUSED = "clipboard: the pasteboard refused the text; nothing was pasted";

// The pasteboard holds one item whose plain text is the text: what this guard wrote.
bool only_text(const std::vector<Item>& items, std::string_view text) {
  if (items.size() != 1) return false;
  return std::ranges::any_of(items.front(), [&](const Pair& p) {
    return p.type == pb::PLAIN_TEXT && std::string_view(reinterpret_cast<const char*>(p.data.data()), p.data.size()) == text;
  });
}

}  // namespace

Result<std::vector<Item>> contents(pb::Pasteboard& board) {
  std::vector<Item> out;
  const auto listed = pb::items(board);
  if (!listed) return out;
  out.reserve(listed->size());
  for (const auto& item : *listed) {
    Item pairs;
    for (auto& type : pb::types(*item)) {
      auto data = pb::data_for_type(*item, type);
      if (!data) return fail(error::Code::Unsupported, "Clipboard format cannot be saved: paste was not attempted");
      pairs.push_back({std::move(type), std::move(*data)});
    }
    std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.type < b.type; });
    out.push_back(std::move(pairs));
  }
  return out;
}

error::Error dirty() {
  return {error::Code::InjectionFailed,
          "clipboard: another process took the pasteboard before the paste; nothing was pasted and the clipboard may "
          "hold the text"};
}

Result<Paste> Paste::begin(std::string_view text) {
  auto board = pb::general();
  const auto before = pb::change_count(*board);
  auto saved = contents(*board);
  if (!saved) return std::unexpected(std::move(saved.error()));
  if (pb::change_count(*board) != before)
    return fail(error::Code::InjectionFailed,
                "clipboard: another process changed the clipboard while it was being saved; nothing was pasted");

  Paste guard;
  guard.saved_ = std::move(*saved);
  guard.board_ = board;
  guard.change_count_ = before;
  guard.done_ = false;

  guard.change_count_ = pb::clear_contents(*board);
  if (pb::change_count(*board) != guard.change_count_) {
    guard.done_ = true;  // another process owns the pasteboard now
    return fail(dirty());
  }
  if (!pb::set_string(*board, text, pb::PLAIN_TEXT)) {
    if (guard.restore()) return fail(dirty());
    return fail(error::Code::InjectionFailed, std::string(REFUSED));
  }
  guard.change_count_ = pb::change_count(*board);
  auto check = contents(*board);
  const auto read = pb::string_for_type(*board, pb::PLAIN_TEXT);
  const bool unmoved = pb::change_count(*board) == guard.change_count_;
  if (read && *read == text && unmoved) {
    if (!check) {
      guard.restore();
      return fail(dirty());
    }
    guard.written_ = std::move(*check);
    return guard;
  }
  // The text did not read back. With the count where this guard left it and the pasteboard holding
  // just the text, nobody else wrote: the person's items go back rather than being lost. A writer
  // between the text and the look at the count leaves its own items, which stay.
  if (unmoved && check && only_text(*check, text)) {
    if (guard.restore()) return fail(dirty());
    return fail(error::Code::InjectionFailed, std::string(REFUSED));
  }
  guard.done_ = true;
  return fail(dirty());
}

bool Paste::restore() {
  if (done_) return false;
  done_ = true;
  auto& board = *board_;
  const auto now = pb::change_count(board);
  if (now != change_count_) return true;  // another process wrote: its content stays
  if (written_) {
    const auto current = contents(board);
    if (!current || *current != *written_) return true;
  }
  if (pb::change_count(board) != now) return true;

  std::vector<std::shared_ptr<pb::Item>> items;
  items.reserve(saved_.size());
  for (const auto& saved : saved_) {
    auto item = pb::new_item();
    for (const auto& pair : saved)
      if (!pb::set_data(*item, pair.data, pair.type)) return true;
    items.push_back(std::move(item));
  }

  if (pb::change_count(board) != now) return true;
  const auto cleared = pb::clear_contents(board);
  if (pb::change_count(board) != cleared) return true;
  const bool accepted = items.empty() || pb::write_objects(board, items);
  const auto after = pb::change_count(board);
  const auto check = contents(board);
  const bool same = check && *check == saved_;
  return !(accepted && pb::change_count(board) == after && same);
}

Paste::Paste(Paste&& other) noexcept
    : saved_(std::move(other.saved_)),
      written_(std::move(other.written_)),
      board_(std::move(other.board_)),
      change_count_(other.change_count_),
      done_(std::exchange(other.done_, true)) {}

Paste& Paste::operator=(Paste&& other) noexcept {
  if (this == &other) return *this;
  if (!done_) restore();
  saved_ = std::move(other.saved_);
  written_ = std::move(other.written_);
  board_ = std::move(other.board_);
  change_count_ = other.change_count_;
  done_ = std::exchange(other.done_, true);
  return *this;
}

Paste::~Paste() {
  if (!done_) restore();
}

}  // namespace macos::clipboard
