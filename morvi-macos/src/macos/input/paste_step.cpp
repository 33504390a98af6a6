// The Paste step's keyboard part.
#include "macos/input/paste_step.h"

namespace macos::input {

PasteClipboardSeam& paste_clipboard_seam() {
  static auto* seam = new PasteClipboardSeam();
  return *seam;
}

Result<void> paste_step(Batch&, const actions::Plan::Paste&) {
  return fail(error::Code::Unsupported,
              "paste is not in this build yet: the clipboard guard that gives the person's clipboard back is missing");
}

}  // namespace macos::input
