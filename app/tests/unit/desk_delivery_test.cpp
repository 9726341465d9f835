/*
 * Checks how text gets to the user: deliver_text puts it on the clipboard, types it in chunks, and
 * falls back to a Control+V chord when typing fails. Fake clipboard and input record what reached
 * them, and typed() and keys() split the input record into text chunks and key events for
 * comparison. A case that needs an empty record makes new fakes and attaches them before it
 * delivers, since the code under test finds its services through the application handle. Errors
 * are compared by their outer message.
 */
#include <thread>

#include "app/core/delivery.hpp"
#include "app/core/services.hpp"
#include "desk_fixture.hpp"

namespace qel::app {
namespace {

using testing::DeskTest;

// Leaves `actions` empty; the delivery functions tested with it work without one.
Services services_with(std::shared_ptr<os::FakeClipboard> clipboard,
                       std::shared_ptr<os::FakeInput> input) {
  Services s;
  s.clipboard = std::move(clipboard);
  s.input = std::move(input);
  return s;
}
using Call = os::FakeInput::Call;
using os::FakeInput;
using os::Key;
using os::KeyAction;

// A chunk whose typing failed is not in this list: with fail_type_call = 1 the tests find just the
// first chunk.
std::vector<std::string> typed(const FakeInput& input) {
  std::vector<std::string> out;
  for (const auto& c : input.calls()) {
    if (c.kind == Call::Kind::Type) out.push_back(c.text);
  }
  return out;
}

// Dropped entries count as key events too: they are keys let go because the injector was
// destroyed, and the control release case needs them to show that Control does not stay down.
std::vector<std::pair<Key, KeyAction>> keys(const FakeInput& input) {
  std::vector<std::pair<Key, KeyAction>> out;
  for (const auto& c : input.calls()) {
    if (c.kind == Call::Kind::Key || c.kind == Call::Kind::Dropped)
      out.emplace_back(c.key, c.action);
  }
  return out;
}

using DeliveryTest = DeskTest;

TEST_F(DeliveryTest, ClipboardOnlyCopiesAndTypesNothing) {
  auto r = deliver_text(app, "hello", Delivery::ClipboardOnly);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, Pasted::No);
  EXPECT_EQ(clipboard->text(), "hello");
  EXPECT_EQ(input->injectors_created(), 0);
}

// Chunks are counted in characters, not bytes: "abcd" plus a two-byte character splits after the
// d, and four three-byte characters, 12 bytes, still make one chunk. Empty text succeeds without
// typing anything.
TEST_F(DeliveryTest, TypesInChunksOfFourCharacters) {
  struct Case {
    const char* text;
    std::vector<std::string> chunks;
  };
  // Some literals are split in two because a hex escape takes in every hex digit after it: `\x80`
  // followed directly by "cd" would be read as one number.
  const Case cases[] = {
      {"", {}},
      {"abcde", {"abcd", "e"}},
      {"abcd\xC3\xA9", {"abcd", "\xC3\xA9"}},
      {"ab\xF0\x9F\x98\x80"
       "cd",
       {"ab\xF0\x9F\x98\x80"
        "c",
        "d"}},
      {"\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C!",
       {"\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C", "!"}},
      {"a\tb\nc", {"a\tb\n", "c"}},
  };
  for (const auto& c : cases) {
    // A new fake per case, or the chunks of earlier cases would still be in the record.
    input = std::make_shared<FakeInput>();
    attach(services_with(clipboard, input));
    auto r = deliver_text(app, c.text, Delivery::ClipboardAndTyping);
    ASSERT_TRUE(r.has_value()) << c.text;
    EXPECT_EQ(*r, Pasted::Yes) << c.text;
    EXPECT_EQ(clipboard->text(), c.text);
    EXPECT_EQ(typed(*input), c.chunks) << c.text;
    EXPECT_TRUE(keys(*input).empty()) << "no paste chord after full typing: " << c.text;
  }
}

TEST_F(DeliveryTest, ControlCharactersAreNotTypedButStayOnTheClipboard) {
  std::string raw =
      "a\x1b[2J\bb\r\nc\x7f\xC2\x9B"
      "d";
  // Added by hand, as a string built from a literal would end at the zero byte.
  raw.push_back('\0');
  raw += "e";
  auto r = deliver_text(app, raw, Delivery::ClipboardAndTyping);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(clipboard->text(), raw);
  // Control characters go before the text is cut: nine characters remain, a[2J, b, newline, c, d
  // and e, and give chunks of 4, 4 and 1. The carriage return is dropped and the newline kept.
  EXPECT_EQ(typed(*input), (std::vector<std::string>{"a[2J", "b\ncd", "e"}));
  // Tab and the line separator U+2028 pass the filter unchanged.
  EXPECT_EQ(typeable_text("x\ty\u2028z"), "x\ty\u2028z");
}

TEST_F(DeliveryTest, FailuresGiveTheirMessageAndKeepTheCause) {
  struct Case {
    const char* name;
    os::FakeClipboard::Outcome clip;
    FakeInput::Failures failures;
    std::string message;  // "" : success, pasted
    std::vector<std::pair<Key, KeyAction>> keys;
  };
  using O = FakeInput::Outcome;
  // The order matters to the receiving program: V has to be clicked while Control is down.
  const auto chord = std::vector<std::pair<Key, KeyAction>>{{Key::Control, KeyAction::Press},
                                                            {Key::V, KeyAction::Click},
                                                            {Key::Control, KeyAction::Release}};
  // The text makes two chunks, so fail_type_call = 0 fails the first and 1 the second; either way
  // the chord takes over. A failed V click still counts as pasted, and Control is released after
  // it. A failed press or release of Control is an error.
  const Case cases[] = {
      {"clipboard", os::FakeClipboard::Outcome::Fail, {}, "clipboard set_text failed", {}},
      {"no injector",
       os::FakeClipboard::Outcome::Succeed,
       {.create = O::Fail},
       "input injection unavailable",
       {}},
      {"second chunk fails: chord",
       os::FakeClipboard::Outcome::Succeed,
       {.fail_type_call = 1},
       "",
       chord},
      {"control press",
       os::FakeClipboard::Outcome::Succeed,
       {.fail_type_call = 0, .control_press = O::Fail},
       "modifier press",
       {}},
      {"v click ignored",
       os::FakeClipboard::Outcome::Succeed,
       {.fail_type_call = 0, .v_click = O::Fail},
       "",
       {{Key::Control, KeyAction::Press}, {Key::Control, KeyAction::Release}}},
      {"control release: dropped injector lets go",
       os::FakeClipboard::Outcome::Succeed,
       {.fail_type_call = 0, .control_release = O::Fail},
       "modifier release",
       {{Key::Control, KeyAction::Press},
        {Key::V, KeyAction::Click},
        {Key::Control, KeyAction::Release}}},
  };
  for (const auto& c : cases) {
    clipboard = std::make_shared<os::FakeClipboard>();
    clipboard->set_outcome(c.clip);
    input = std::make_shared<FakeInput>();
    input->set_failures(c.failures);
    attach(services_with(clipboard, input));
    auto r = deliver_text(app, "abcdefgh", Delivery::ClipboardAndTyping);
    if (c.message.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name;
      EXPECT_EQ(*r, Pasted::Yes) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message(), c.message) << c.name;
      // The short message is for display; the underlying error must stay attached, so the chain
      // differs from the message alone.
      ASSERT_NE(r.error().cause(), nullptr) << c.name;
      EXPECT_NE(r.error().chain(), c.message) << c.name;
    }
    EXPECT_EQ(keys(*input), c.keys) << c.name;
    // The clipboard comes first, and its failure ends the delivery before an injector exists.
    // After any later failure the text is still there to paste by hand.
    if (c.clip == os::FakeClipboard::Outcome::Fail) {
      EXPECT_EQ(input->injectors_created(), 0) << c.name;
    } else {
      EXPECT_EQ(clipboard->text(), "abcdefgh") << c.name;
    }
  }
}

// Falling back to the chord does not take back what was typed; the delivery still reports success.
TEST_F(DeliveryTest, SecondChunkFailureKeepsTheFirstChunkTyped) {
  input->set_failures({.fail_type_call = 1});
  ASSERT_TRUE(deliver_text(app, "abcdefgh", Delivery::ClipboardAndTyping).has_value());
  EXPECT_EQ(typed(*input), std::vector<std::string>{"abcd"});
}

TEST_F(DeliveryTest, TypeTextHasNoClipboardStepAndNoChord) {
  ASSERT_TRUE(type_text(app, "abcde").has_value());
  EXPECT_EQ(clipboard->set_count(), 0);
  EXPECT_EQ(typed(*input), (std::vector<std::string>{"abcd", "e"}));

  // The index starts afresh: call 0 is the first chunk of the next type_text, not of the two typed
  // above. Without a chord to fall back on, the typing error itself comes out.
  input->set_failures({.fail_type_call = 0});
  auto failed = type_text(app, "xyz");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "synthetic typing failed");

  input->set_failures({.create = FakeInput::Outcome::Fail});
  auto none = type_text(app, "xyz");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "input injection unavailable");
}

// Modifiers are read before each chunk, since text typed while Control or Alt is down can act as
// shortcuts. Keys held too long are no error: the call succeeds and reports KeysHeld.
TEST_F(DeliveryTest, TypingWaitsForTheUsersModifiersAndGivesUpAtTheBound) {
  // Held for a few reads: typed once they are free, nothing before.
  input->hold_modifiers(5);
  auto r = deliver_text(app, "abcde", Delivery::ClipboardAndTyping);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, Pasted::Yes);
  EXPECT_EQ(input->modifier_reads(), 7);  // 5 held, then free before each chunk
  EXPECT_EQ(typed(*input), (std::vector<std::string>{"abcd", "e"}));

  // Held past the bound: clipboard only, no key at all (no chord either).
  input = std::make_shared<FakeInput>();
  attach(services_with(clipboard, input));
  // -1 holds the modifiers for good, so the wait can end only at its bound.
  input->hold_modifiers(-1);
  r = deliver_text(app, "held", Delivery::ClipboardAndTyping);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, Pasted::KeysHeld);
  EXPECT_GT(input->modifier_reads(), 10);  // it kept looking, not once
  EXPECT_EQ(clipboard->text(), "held");
  EXPECT_TRUE(input->calls().empty());
  auto t = type_text(app, "held");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, Typed::KeysHeld);
  EXPECT_TRUE(input->calls().empty());

  // A modifier pressed while typing: the chunks before it stay, nothing after, no chord.
  input = std::make_shared<FakeInput>();
  attach(services_with(clipboard, input));
  input->hold_modifiers(-1, 1);  // free for the first chunk only
  r = deliver_text(app, "abcdefgh", Delivery::ClipboardAndTyping);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, Pasted::KeysHeld);
  EXPECT_EQ(typed(*input), std::vector<std::string>{"abcd"});
  EXPECT_TRUE(keys(*input).empty());
  EXPECT_EQ(clipboard->text(), "abcdefgh");

  // A keyboard state that cannot be read does not stop typing.
  input = std::make_shared<FakeInput>();
  attach(services_with(clipboard, input));
  input->set_modifier_read_fails(true);
  t = type_text(app, "ok");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, Typed::Yes);
  EXPECT_EQ(typed(*input), std::vector<std::string>{"ok"});
}

// Twelve characters make three chunks per delivery. Which thread goes first is open, so the check
// compares chunks within each group of three and does not expect a fixed order.
TEST_F(DeliveryTest, ConcurrentDeliveriesTypeOneAfterTheOther) {
  std::thread a([this] { (void)deliver_text(app, "aaaaaaaaaaaa", Delivery::ClipboardAndTyping); });
  std::thread b([this] { (void)deliver_text(app, "bbbbbbbbbbbb", Delivery::ClipboardAndTyping); });
  a.join();
  b.join();
  const auto chunks = typed(*input);
  ASSERT_EQ(chunks.size(), 6u);
  // Each delivery's three chunks are contiguous.
  for (std::size_t i = 0; i < chunks.size(); i += 3) {
    EXPECT_EQ(chunks[i], chunks[i + 1]);
    EXPECT_EQ(chunks[i], chunks[i + 2]);
  }
}

TEST_F(DeliveryTest, ClipboardCopiesReportTheirOwnMessages) {
  // Four bytes per pixel for 2 by 2 pixels: 16 bytes, all 7.
  const std::vector<std::uint8_t> rgba(2 * 2 * 4, 7);
  ASSERT_TRUE(copy_image_to_clipboard(app, rgba, 2, 2).has_value());
  EXPECT_EQ(clipboard->image_rgba(), rgba);
  ASSERT_TRUE(copy_text_to_clipboard(app, "t").has_value());
  EXPECT_EQ(clipboard->text(), "t");
  // The one outcome applies to both image and text, so each function has to name its own step in
  // the message.
  clipboard->set_outcome(os::FakeClipboard::Outcome::Fail);
  EXPECT_EQ(copy_image_to_clipboard(app, rgba, 2, 2).error().message(),
            "clipboard set_image failed");
  EXPECT_EQ(copy_text_to_clipboard(app, "t").error().message(), "clipboard set_text failed");
}

}  // namespace
}  // namespace qel::app
