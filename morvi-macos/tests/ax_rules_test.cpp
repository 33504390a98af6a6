#include "macos/ax/rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using macos::ax::lower_case;
using macos::ax::matches_text;
using macos::ax::may_read_value;
using macos::ax::may_set_value;
using macos::ax::normalized_role;
using macos::ax::surely_listed;
using model::Node;

Node labelled(std::optional<std::string> label, std::optional<std::string> value = std::nullopt,
              std::optional<std::string> raw_role = "AXButton") {
  Node n;
  n.raw_role = std::move(raw_role);
  n.role = std::string(normalized_role(n.raw_role));
  n.label = std::move(label);
  n.value = std::move(value);
  return n;
}

TEST(AxRules, ShortRoles) {
  struct Case {
    std::optional<std::string> role;
    std::string short_role;
  };
  const Case cases[] = {
      {"AXButton", "button"},
      {"AXStaticText", "text"},
      {"AXSecureTextField", "text_field"},
      {"AXTextField", "text_field"},
      {"AXSplitGroup", "group"},
      {"AXGroup", "group"},
      {"AXCheckBox", "checkbox"},
      {"AXToolbar", "toolbar"},
      {"AXPopUpButton", "popup_button"},
      {"AXProgressIndicator", "progress_indicator"},
      {"AXMenuBar", "menu_bar"},
      // Settable but without a short name of their own.
      {"AXSplitter", "unknown"},
      {"AXSwitch", "unknown"},
      {"AXIncrementor", "unknown"},
      // Exact comparison over the whole text.
      {"axbutton", "unknown"},
      {"AXButton ", "unknown"},
      {"AXButtonX", "unknown"},
      {"AXButto", "unknown"},
      {"", "unknown"},
      {std::nullopt, "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalized_role(c.role), c.short_role) << c.role.value_or("<absent>");
  }
}

TEST(AxRules, SecureTextIsNeverRead) {
  EXPECT_TRUE(may_read_value("AXTextField", std::nullopt));
  EXPECT_TRUE(may_read_value("AXStaticText", "AXSomething"));
  EXPECT_FALSE(may_read_value("AXSecureTextField", std::nullopt));
  // The secure subrole hides the value whatever the role.
  EXPECT_FALSE(may_read_value("AXTextField", "AXSecureTextField"));
  EXPECT_FALSE(may_read_value("AXGroup", "AXSecureTextField"));
  EXPECT_FALSE(may_read_value(std::nullopt, std::nullopt));
}

TEST(AxRules, SettableRoles) {
  for (const char* role : {"AXList", "AXTable", "AXSlider", "AXSwitch", "AXToggle", "AXStepper", "AXOutline",
                           "AXWebArea", "AXTextArea", "AXComboBox", "AXCheckBox", "AXTabGroup", "AXSplitter",
                           "AXTextField", "AXScrollBar", "AXDateField", "AXTimeField", "AXColorWell",
                           "AXSearchField", "AXRadioButton", "AXPopUpButton", "AXIncrementor"}) {
    EXPECT_TRUE(may_set_value(role)) << role;
  }
  for (const char* role : {"AXSecureTextField", "AXButton", "AXStaticText", "AXtextField", "AXTextField "}) {
    EXPECT_FALSE(may_set_value(role)) << role;
  }
  EXPECT_FALSE(may_set_value(std::nullopt));
}

TEST(AxRules, LowerCaseIsFullUnicode) {
  EXPECT_EQ(lower_case("Save As"), "save as");
  EXPECT_EQ(lower_case("ÄÖÜ ÉCOLE"), "äöü école");
  EXPECT_EQ(lower_case("ΣΟΦΟΣ"), "σοφος");  // final sigma
  EXPECT_EQ(lower_case("İ"), "i\xCC\x87");    // one letter becomes two code points
  EXPECT_EQ(lower_case(""), "");
}

TEST(AxRules, MatchesLabelOrValueOnly) {
  EXPECT_TRUE(matches_text(labelled("Save As"), "save"));
  EXPECT_TRUE(matches_text(labelled(std::nullopt, "UNSAVED"), "save"));
  EXPECT_TRUE(matches_text(labelled("save"), "save"));
  EXPECT_TRUE(matches_text(labelled("Ünïcode Straße"), "straße"));
  EXPECT_TRUE(matches_text(labelled("Open", "Hidden x"), "x"));  // one byte, anywhere
  // Role and actions never match.
  Node by_role = labelled("Open", std::nullopt, "AXSaveButton");
  by_role.actions = {"AXSave"};
  EXPECT_FALSE(matches_text(by_role, "save"));
  // Longer than both fields.
  EXPECT_FALSE(matches_text(labelled("sav", "ave"), "save"));
  // The empty query matches any present field, even an empty one, and nothing else.
  EXPECT_TRUE(matches_text(labelled(""), ""));
  EXPECT_TRUE(matches_text(labelled(std::nullopt, ""), ""));
  EXPECT_FALSE(matches_text(labelled(std::nullopt), ""));
}

TEST(AxRules, SurelyListed) {
  Node group = labelled(std::nullopt, std::nullopt, "AXGroup");
  EXPECT_FALSE(surely_listed(group));
  group.focused = false;
  EXPECT_FALSE(surely_listed(group));
  group.focused = true;
  EXPECT_TRUE(surely_listed(group));
  EXPECT_FALSE(surely_listed(labelled("", std::nullopt, "AXGroup")));
  EXPECT_FALSE(surely_listed(labelled("", "", "AXCell")));
  EXPECT_TRUE(surely_listed(labelled("Row 1", std::nullopt, "AXCell")));
  EXPECT_TRUE(surely_listed(labelled(std::nullopt, "3", "AXScrollArea")));
  EXPECT_TRUE(surely_listed(labelled(std::nullopt, std::nullopt, "AXButton")));
  EXPECT_TRUE(surely_listed(labelled(std::nullopt, std::nullopt, std::nullopt)));
}

}  // namespace
