// Records that cross between the subsystems and sit in AppState. The subsystem that owns a
// record fills in its details; the core only holds, counts and drops them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::shell {
class Shell;
struct Backdrop;
}  // namespace qel::shell
namespace qel::core {
class RgbaImage;
}

namespace qel::app {

// The application handle: handlers receive it from the request, tasks and threads keep copies.
using AppHandle = std::shared_ptr<qel::shell::Shell>;

enum class CaptureMode { Screenshot, Ocr, ScrollScreenshot, ScrollOcr };

std::string_view to_string(CaptureMode mode);
// A text that names no mode reads as Screenshot.
CaptureMode capture_mode_from_string(std::string_view name);

enum class VoiceState { Idle, Recording, Processing };
std::string_view to_string(VoiceState state);

enum class ToastLevel { Info, Warn, Error };
std::string_view to_string(ToastLevel level);

// Whether a dictation toggle may type its result into the active application.
enum class Typing { Allowed, NotAllowed };

// Whether deliver_text also types the text into the focused application.
enum class Delivery { ClipboardOnly, ClipboardAndTyping };

// One monitor's frozen capture while the overlays are open. The buffers are shared, never
// copied: the crop and the scrolling capture keep the frame alive after the map lets it go.
struct MonitorCapture {
  std::string label;                                  // "overlay-" + monitor index
  std::shared_ptr<const qel::core::RgbaImage> frame;  // physical pixels of the whole monitor
  std::shared_ptr<const shell::Backdrop> backdrop;    // the frame as its overlay window paints it
  std::uint64_t generation = 0;                       // the selection it belongs to
  std::size_t index = 0;                              // position in the monitor list
  double scale_factor = 1.0;                          // at least 0.1
  std::int32_t x = 0;                                 // left edge, virtual-screen physical pixels
  std::int32_t y = 0;
  bool primary = false;
};

// An overlay window kept ready between selections: where it covers its monitor, its title, and
// whether it belongs to the open selection.
struct OverlaySlot {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale_factor = 1.0;
  std::string title;
  bool open = false;
};

// The latest screenshot; the four values are replaced together.
struct LatestScreenshot {
  std::shared_ptr<const std::vector<std::uint8_t>> png;
  std::shared_ptr<const std::string> png_base64;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct DictationResult {
  std::string text;
  bool pasted = false;
  bool copied = false;
  bool operator==(const DictationResult&) const = default;
};

// Owned by the dictation subsystem; the core only keeps the slots.
struct Recorder;
struct DictationPipeline;
struct DictationCancel;
// Owned by the account platform: a running sign-in task.
struct SignInTask;

struct PlatformState {
  std::optional<std::string> device_credential;  // secret: never logged or shown
  std::optional<std::string> credential_expiry;
  std::optional<std::string> account_email;
  std::uint64_t account_generation = 0;
  std::shared_ptr<SignInTask> sign_in_task;
  bool sign_in_active = false;
};

}  // namespace qel::app
