/*
 * Parses shortcut texts and compares the modifiers, the key name and the text written back.
 * Different spellings of one combination have to give equal values, because registration compares
 * them to find taken ones.
 */
#include "qel/shell/shortcuts.hpp"

#include <gtest/gtest.h>

namespace qel::shell {
namespace {

TEST(ParseAccelerator, ValidTexts) {
  using M = Modifier;
  struct Case {
    const char* text;
    Modifier mods;
    const char* key;
  };
  // Key names are normalized: letters to upper case, punctuation and aliases to names such as
  // `comma` and `Escape`. A repeated modifier counts once.
  const Case cases[] = {
      {"Alt+D", M::Alt, "D"},
      {"alt+d", M::Alt, "D"},
      {"Alt+Shift+S", M::Alt | M::Shift, "S"},
      {"ctrl + shift + k", M::Control | M::Shift, "K"},
      {"CmdOrCtrl+1", M::Control, "1"},
      {"CommandOrControl+Option+F12", M::Control | M::Alt, "F12"},
      {"Super+Space", M::Super, "space"},
      {"F9", M::None, "F9"},
      {"F24", M::None, "F24"},
      {"Alt+Alt+D", M::Alt, "D"},
      {"Shift+,", M::Shift, "comma"},
      {"Ctrl+`", M::Control, "grave"},
      {"Alt+Esc", M::Alt, "Escape"},
      {"Alt+PageDown", M::Alt, "Page_Down"},
      {"Alt+KeyQ", M::Alt, "Q"},
      {"Alt+Num5", M::Alt, "KP_5"},
      {"VolumeUp", M::None, "XF86AudioRaiseVolume"},
  };
  for (const auto& c : cases) {
    auto got = parse_accelerator(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->modifiers, c.mods) << c.text;
    EXPECT_EQ(got->key, c.key) << c.text;
  }
}

TEST(ParseAccelerator, InvalidTexts) {
  // Exactly one key is needed, and it must come last; empty or blank parts fail. Function keys run
  // from F1 to F24, so F0 and F25 are refused.
  for (const char* text : {"", "Alt+", "Alt++D", "Alt+Shift", "Alt+D+E", "D+Alt", "Alt", "Alt+F25",
                           "Alt+F0", "Alt+Nope", "+D", "Alt+ +D", "Ctrl+é"}) {
    EXPECT_FALSE(parse_accelerator(text).has_value()) << text;
  }
}

TEST(ParseAccelerator, EquivalentSpellingsAreEqual) {
  EXPECT_EQ(*parse_accelerator("ctrl + shift + k"), *parse_accelerator("Ctrl+Shift+K"));
  // Modifiers are written in a fixed order, whatever the input order.
  EXPECT_EQ(parse_accelerator("Shift+Alt+S")->text(), "Alt+Shift+S");
  EXPECT_EQ(parse_accelerator("super+ctrl+alt+shift+x")->text(), "Ctrl+Alt+Shift+Super+X");
}

}  // namespace
}  // namespace qel::shell
