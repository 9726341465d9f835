// Placeholders for the capture, dictation and account handlers not built yet; each is deleted
// when its real one lands.
#include "app/core/subsystems.hpp"

namespace qel::app {
namespace {

// Builds the error the handlers below share. It carries no value type, so the same helper serves
// any Result; not_yet("preview_copy") reads "preview_copy is not available in this build".
std::unexpected<Error> not_yet(const char* what) {
  return fail(std::string(what) + " is not available in this build");
}

}  // namespace

// Returns nothing, so the caller cannot tell that no capture was started.
void start_capture(const AppHandle&, CaptureMode) {}

// As with start_capture, the request is dropped without an error.
void toggle_dictation(const AppHandle&, Typing) {}

Result<nlohmann::json> overlay_init(const AppHandle&, const std::string&) { return not_yet("overlay_init"); }

Result<nlohmann::json> overlay_set_mode(const AppHandle&, const std::string&) { return not_yet("overlay_set_mode"); }

Result<nlohmann::json> overlay_ready(const AppHandle&, const std::string&) { return not_yet("overlay_ready"); }

// The label and the rectangle are not looked at, so a valid selection and an empty one get the
// same error.
Result<nlohmann::json> overlay_submit(const AppHandle&, const std::string&, const RectPayload&) { return not_yet("overlay_submit"); }

Result<nlohmann::json> overlay_dismiss(const AppHandle&) { return not_yet("overlay_dismiss"); }

// Nothing is captured in this build, so the latest-screenshot slot is always empty: null, which
// the panel shows as no screenshot rather than as an error on every start.
Result<nlohmann::json> latest_screenshot(const AppHandle&) { return nullptr; }

// An error, unlike the null of latest_screenshot: a null here would read as a save that succeeded.
Result<nlohmann::json> save_latest_screenshot(const AppHandle&) { return not_yet("save_latest_screenshot"); }

Result<nlohmann::json> preview_init(const AppHandle&) { return not_yet("preview_init"); }

Result<nlohmann::json> preview_ready(const AppHandle&) { return not_yet("preview_ready"); }

Result<nlohmann::json> preview_copy(const AppHandle&) { return not_yet("preview_copy"); }

Result<nlohmann::json> preview_discard(const AppHandle&) { return not_yet("preview_discard"); }

Result<nlohmann::json> dictate_cancel(const AppHandle&) { return not_yet("dictate_cancel"); }

// Answers an error rather than a JSON false, so a caller has to handle the failed reply as well as
// a value.
Result<nlohmann::json> dictation_available(const AppHandle&) { return not_yet("dictation_available"); }

Result<nlohmann::json> dictation_result_get(const AppHandle&) { return not_yet("dictation_result_get"); }

Result<nlohmann::json> dictation_result_copy(const AppHandle&, const std::string&) { return not_yet("dictation_result_copy"); }

// The key is neither stored nor repeated in the error text.
Result<nlohmann::json> voice_key_save(const std::string&) { return not_yet("voice_key_save"); }

Result<nlohmann::json> voice_key_clear() { return not_yet("voice_key_clear"); }

Result<nlohmann::json> platform_status(const AppHandle&) { return not_yet("platform_status"); }

Result<nlohmann::json> platform_sign_in(const AppHandle&) { return not_yet("platform_sign_in"); }

// Fails even though no sign-in can be running, since platform_sign_in fails at once too.
Result<nlohmann::json> platform_sign_in_cancel(const AppHandle&) { return not_yet("platform_sign_in_cancel"); }

Result<nlohmann::json> platform_sign_out(const AppHandle&) { return not_yet("platform_sign_out"); }

Result<nlohmann::json> platform_open_portal(const AppHandle&) { return not_yet("platform_open_portal"); }

}  // namespace qel::app
