#include "viewer_protocol/printable.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using morvi_protocol::printable;

TEST(Printable, EscapesWhatCouldForgeOrBreakALine) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"decoder reset", "decoder reset"},
      {"", ""},
      {"a\nviewer: detached", "a\\nviewer: detached"},
      {"cr\rtab\t", "cr\\rtab\\t"},
      {std::string("nul\0bell\x07" "esc\x1b[2J del\x7f", 21), "nul\\x00bell\\x07esc\\x1b[2J del\\x7f"},
      {"back\\nslash", "back\\\\nslash"},
      {"next line \xC2\x85 and \xE2\x80\xA8 sep", "next line \\u{0085} and \\u{2028} sep"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"bad \xFF byte", "bad \\xff byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.in), c.out) << c.in;
}

TEST(Printable, CutsLongTextsAtACharacterBoundary) {
  EXPECT_EQ(printable(std::string(120, 'a')), std::string(120, 'a'));
  EXPECT_EQ(printable(std::string(8 << 20, 'a')), std::string(120, 'a') + "...");
  // The 120th and 121st bytes are one character: it is left out whole.
  EXPECT_EQ(printable(std::string(119, 'a') + "\xC3\xA9" + "b"), std::string(119, 'a') + "...");
  // A flood of newlines stays one line.
  const auto flood = printable(std::string(1000, '\n'));
  EXPECT_EQ(flood.find('\n'), std::string::npos);
  std::string escaped;
  for (int i = 0; i < 120; ++i) escaped += "\\n";
  EXPECT_EQ(flood, escaped + "...");
}

}  // namespace
