// Placeholders for desktop services not built yet; each is deleted when its real one lands.
#include "app/core/services.hpp"

#include <nlohmann/json.hpp>

namespace qel::app {

// Reports success without building anything, so a caller that checks the result carries on.
Result<void> build_tray_menu(const AppHandle&) { return {}; }

// settings_save calls this after each successful write; with this body the call has no effect.
void register_hotkeys(const AppHandle&) {}

void spawn_mouse_listener_once(const AppHandle&) {}

void create_recording_window(const AppHandle&) {}

void create_toast_window(const AppHandle&) {}

void show_toast(const AppHandle&, ToastLevel, std::string_view) {}

void show_toast_pill(const AppHandle&, std::string) {}

// Fails with an error instead of answering false, so no text is ever reported as delivered,
// whatever the Delivery.
Result<bool> deliver_text(std::string_view, Delivery) { return fail("clipboard set_text failed"); }

Result<void> type_text(std::string_view) { return fail("input injection unavailable"); }

Result<void> copy_text_to_clipboard(std::string_view) { return fail("clipboard set_text failed"); }

// The pixels and both numbers are ignored, so even an empty image gets this error.
Result<void> copy_image_to_clipboard(const std::vector<std::uint8_t>&, std::uint32_t,
                                     std::uint32_t) {
  return fail("clipboard set_image failed");
}

void show_result_window(const AppHandle&, std::string, bool) {}

void destroy_preview_window(const AppHandle&) {}

// JSON null here is a success without a value, not a failure.
Result<nlohmann::json> close_window(const AppHandle&, const std::string&) { return nullptr; }

Result<nlohmann::json> result_copy(const AppHandle&, const std::string&) {
  return fail("clipboard set_text failed");
}

}  // namespace qel::app
