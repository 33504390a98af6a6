// The person's clipboard around a paste: everything on the general pasteboard is saved before the
// pasted text goes onto it and written back afterwards, unless another process wrote meanwhile, in
// which case that process's content stays.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"
#include "platform/pasteboard.h"

namespace macos::clipboard {

// One type of a pasteboard item with its bytes.
struct Pair {
  std::string type;
  platform::pasteboard::Bytes data;
  friend bool operator==(const Pair&, const Pair&) = default;
};
// An item's pairs, sorted by type name bytewise.
using Item = std::vector<Pair>;

// Every item of the pasteboard in pasteboard order. A type whose data cannot be read fails with
// unsupported: such a clipboard could not be given back.
Result<std::vector<Item>> contents(platform::pasteboard::Pasteboard& board);

// injection_failed: another process owns the pasteboard, which may still hold the pasted text.
error::Error dirty();

// The guard of one paste, on the batch's thread. Dropping a guard that has not restored yet
// restores and ignores the answer.
class Paste {
 public:
  // Saves the general pasteboard and puts the text on it as plain text. On failure nothing of the
  // text is left on the pasteboard unless the message says the clipboard may hold it.
  static Result<Paste> begin(std::string_view text);

  // Writes the saved items back; true when the clipboard could NOT be restored (another process
  // wrote, or the pasteboard refused). A second call does nothing and answers false.
  bool restore();

  Paste(Paste&& other) noexcept;
  Paste& operator=(Paste&& other) noexcept;
  Paste(const Paste&) = delete;
  Paste& operator=(const Paste&) = delete;
  ~Paste();

 private:
  Paste() = default;

  std::vector<Item> saved_;
  std::optional<std::vector<Item>> written_;  // read back right after the text was written
  std::shared_ptr<platform::pasteboard::Pasteboard> board_;
  // The change count as this guard last left the pasteboard.
  std::int64_t change_count_ = 0;
  // Restored or given up: the guard never writes again.
  bool done_ = true;
};

}  // namespace macos::clipboard
