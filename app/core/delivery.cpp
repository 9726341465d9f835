// The clipboard and synthetic typing. One delivery at a time in the whole process: two at once
// would interleave their keystrokes and overwrite each other's clipboard content.
#include "app/core/delivery.hpp"

#include <chrono>
#include <semaphore>
#include <thread>

#include "app/core/services.hpp"
#include "qel/os/clipboard.hpp"
#include "qel/os/text_chars.hpp"

namespace qel::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kBeforeTyping = 80ms;
constexpr auto kAfterChunk = 35ms;
constexpr std::size_t kChunkChars = 4;
constexpr auto kModifierPoll = 10ms;

std::binary_semaphore g_delivery_gate{1};

// Holds the process-wide turn for one scope, so every early return gives it back. Not re-entrant:
// code that holds a turn and calls deliver_text or type_text would wait for itself forever.
class DeliveryTurn {
 public:
  DeliveryTurn() { g_delivery_gate.acquire(); }
  ~DeliveryTurn() { g_delivery_gate.release(); }
  DeliveryTurn(const DeliveryTurn&) = delete;
  DeliveryTurn& operator=(const DeliveryTurn&) = delete;
};

// Carriage return counts as a control character, so a CR LF line end is typed as a line feed
// alone.
bool is_control(char32_t c) {
  if (c == U'\t' || c == U'\n') return false;
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// Filters code points rather than bytes, because bytes 0x80 to 0x9F also occur inside valid UTF-8:
// "À" is C3 80, and a byte filter would cut it in half.
std::u32string typeable_chars(std::string_view text) {
  std::u32string kept;
  for (char32_t c : os::decode_utf8(text)) {
    if (!is_control(c)) kept.push_back(c);
  }
  return kept;
}

}  // namespace

std::string typeable_text(std::string_view text) { return os::encode_utf8(typeable_chars(text)); }

bool type_chunked(os::InputInjector& injector, std::string_view text) {
  return type_when_free(injector, text) == Chunked::Typed;
}

Chunked type_when_free(os::InputInjector& injector, std::string_view text) {
  const std::u32string chars = typeable_chars(text);
  // Ten characters go out as chunks of 4, 4 and 2, with at least 105 ms of pauses. Text that is
  // empty after filtering skips the loop and counts as Typed, without a look at the modifiers.
  for (std::size_t i = 0; i < chars.size(); i += kChunkChars) {
    // Looked at before every chunk: a modifier pressed meanwhile would turn the rest into chords.
    if (!wait_for_free_modifiers(injector)) return Chunked::KeysHeld;
    const std::size_t n = std::min(kChunkChars, chars.size() - i);
    const std::string chunk = os::encode_utf8(std::u32string_view(chars.data() + i, n));
    if (!injector.type_text(chunk)) return Chunked::Failed;
    std::this_thread::sleep_for(kAfterChunk);
  }
  return Chunked::Typed;
}

bool wait_for_free_modifiers(os::InputInjector& injector, std::chrono::milliseconds limit) {
  // The limit is per call, so type_when_free grants a fresh one before each chunk. The steady
  // clock keeps the deadline independent of changes to the system time.
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto held = injector.modifiers_held();
    if (!held || !*held) return true;
    // Tested after the keyboard state, so even a limit of zero gets one look at the keys.
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(kModifierPoll);
  }
}

namespace {

Result<os::Clipboard*> clipboard_of(const Services& s) {
  if (!s.clipboard) return fail("no clipboard in this session");
  return s.clipboard.get();
}

Result<std::unique_ptr<os::InputInjector>> injector_of(const Services& s) {
  if (!s.input) return fail("no synthetic input in this session");
  return s.input->create_injector();
}

}  // namespace

// The turn is held until the return, typing included: 400 characters make 100 chunks and take at
// least 3.5 s, during which other deliver_text and type_text calls wait.
Result<Pasted> deliver_text(const AppHandle& app, std::string_view text, Delivery delivery) {
  const Services& s = services(app);
  DeliveryTurn turn;
  auto clipboard = clipboard_of(s);
  if (!clipboard) return fail(clipboard.error().context("clipboard set_text failed"));
  // Set before any typing, because the KeysHeld result and the paste fall-back below rely on the
  // whole text being there. It is handed over unfiltered; control characters are dropped only on
  // the typing path.
  if (auto set = (*clipboard)->set_text(text); !set) {
    return fail(set.error().context("clipboard set_text failed"));
  }
  if (delivery == Delivery::ClipboardOnly) return Pasted::No;
  std::this_thread::sleep_for(kBeforeTyping);
  auto injector = injector_of(s);
  if (!injector) return fail(injector.error().context("input injection unavailable"));
  switch (type_when_free(**injector, text)) {
    case Chunked::Typed:
      return Pasted::Yes;
    case Chunked::KeysHeld:
      return Pasted::KeysHeld;  // what was typed stays; the whole text is on the clipboard
    case Chunked::Failed:
      break;
  }
  // Typing broke off: paste the whole text from the clipboard instead, once the hands are free.
  if (!wait_for_free_modifiers(**injector)) return Pasted::KeysHeld;
  if (auto press = (*injector)->key(os::Key::Control, os::KeyAction::Press); !press) {
    return fail(press.error().context("modifier press"));
  }
  (void)(*injector)->key(os::Key::V, os::KeyAction::Click);
  // Sent whatever the V click returned: leaving after a failed click would keep Control down for
  // the user's next keys.
  if (auto release = (*injector)->key(os::Key::Control, os::KeyAction::Release); !release) {
    return fail(release.error().context("modifier release"));
  }
  return Pasted::Yes;
}

// Leaves the clipboard alone, so a failed chunk ends in an error instead of a paste. KeysHeld can
// also come after some chunks were typed, when a modifier goes down midway.
Result<Typed> type_text(const AppHandle& app, std::string_view text) {
  const Services& s = services(app);
  DeliveryTurn turn;
  auto injector = injector_of(s);
  if (!injector) return fail(injector.error().context("input injection unavailable"));
  switch (type_when_free(**injector, text)) {
    case Chunked::Typed:
      return Typed::Yes;
    case Chunked::KeysHeld:
      return Typed::KeysHeld;
    case Chunked::Failed:
      break;
  }
  return fail("synthetic typing failed");
}

Result<void> copy_text_to_clipboard(const AppHandle& app, std::string_view text) {
  auto clipboard = clipboard_of(services(app));
  if (!clipboard) return fail(clipboard.error().context("clipboard set_text failed"));
  if (auto set = (*clipboard)->set_text(text); !set) {
    return fail(set.error().context("clipboard set_text failed"));
  }
  return {};
}

// Passes the buffer and its dimensions on unchecked, so the caller must keep them consistent.
Result<void> copy_image_to_clipboard(const AppHandle& app, const std::vector<std::uint8_t>& rgba,
                                     std::uint32_t width, std::uint32_t height) {
  auto clipboard = clipboard_of(services(app));
  if (!clipboard) return fail(clipboard.error().context("clipboard set_image failed"));
  if (auto set = (*clipboard)->set_image(rgba, width, height); !set) {
    return fail(set.error().context("clipboard set_image failed"));
  }
  return {};
}

}  // namespace qel::app
