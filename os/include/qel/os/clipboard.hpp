// The system clipboard: text and RGBA images.
#pragma once

#include <cstdint>
#include <memory>
#include <qel/core/error.hpp>
#include <span>
#include <string_view>

namespace qel::os {

class Clipboard {
 public:
  virtual ~Clipboard() = default;

  // Replaces the clipboard's content with `text` (UTF-8) as Unicode text.
  virtual Result<void> set_text(std::string_view text) = 0;

  // Replaces the clipboard's content with an 8-bit RGBA image, rows top to bottom, no padding;
  // `rgba` must hold exactly width_px * height_px * 4 bytes.
  virtual Result<void> set_image(std::span<const std::uint8_t> rgba, std::uint32_t width_px,
                                 std::uint32_t height_px) = 0;
};

// GtkClipboard (CLIPBOARD selection). Callable from any thread: the work runs on the GLib main
// context's owner (the GTK main thread) and the caller waits for it, so never call it from a
// thread that the main thread itself waits on.
std::shared_ptr<Clipboard> make_clipboard();

// Hands the clipboard to a clipboard manager so that the last copy survives the process; a no-op
// when the display has none (gtk_clipboard_store would block for seconds otherwise). Main thread.
void store_clipboard_for_exit();

}  // namespace qel::os
