// The Paste step: the text goes onto the clipboard, Command-V goes to the window, and the person's
// clipboard is given back afterwards.
#pragma once

#include <functional>
#include <string_view>

#include "actions/plan.h"
#include "error.h"
#include "macos/input/runner.h"

namespace macos::input {

// The clipboard's side of one paste, made once the text is on the clipboard.
struct PasteClipboard {
  // Gives the person's clipboard back; true when it could NOT be restored. Called once.
  std::function<bool()> restore;
};

// Puts the text on the clipboard, keeping what was there. Empty in a build without a clipboard
// guard: the step then refuses before anything is sent.
using PasteClipboardSeam = std::function<Result<PasteClipboard>(std::string_view text)>;
PasteClipboardSeam& paste_clipboard_seam();

// Command-V after the text went onto the clipboard, then up to 300 ms for the field's value to
// change, then the clipboard is restored whatever happened. A paste whose clipboard could not be
// restored counts as executed and fails with injection_failed.
Result<void> paste_step(Batch& batch, const actions::Plan::Paste& step);

}  // namespace macos::input
