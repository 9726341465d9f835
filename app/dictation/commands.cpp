// The dictation rows of the command table and the result and availability commands.
#include <array>
#include <string>

#include "app/core/app_state.hpp"
#include "app/core/delivery.hpp"
#include "app/dictation/dictation.hpp"
#include "app/dictation/session.hpp"
#include "app/dictation/voice_state.hpp"
#include "app/dictation/whisper_config.hpp"

namespace qel::app {

namespace {

using nlohmann::json;
using qel::shell::Invoke;
using qel::shell::take_string;

// Gives dictation_result_get the Invoke signature that record_reply takes as its template
// argument.
RecordReply dictation_result_reply(const Invoke& r) { return dictation_result_get(r.app); }

// The rows follow the order stated in dictation.hpp. The two toggle rows differ only in whether
// typing is allowed: a start from the panel passes NotAllowed. Both answer null at once, without
// the outcome of the dictation.
const std::array<CommandRow, 8> kRows = {{
    {"dictate_toggle", Runs::Task,
     [](const Invoke& r) -> Result<json> {
       toggle_dictation(r.app, Typing::Allowed);
       return nullptr;
     }},
    {"dictate_toggle_from_panel", Runs::Task,
     [](const Invoke& r) -> Result<json> {
       toggle_dictation(r.app, Typing::NotAllowed);
       return nullptr;
     }},
    {"dictate_cancel", Runs::Task,
     [](const Invoke& r) -> Result<json> {
       cancel_dictation(r.app);
       return nullptr;
     }},
    // A locked keyring may prompt: the key is read off the window thread.
    {"dictation_available", Runs::Task, [](const Invoke& r) { return dictation_available(r.app); }},
    {"dictation_result_get", Runs::Inline, nullptr, record_reply<dictation_result_reply>},
    {"dictation_result_copy", Runs::Task,
     [](const Invoke& r) -> Result<json> {
       // A missing or unusable argument ends the command here, before the clipboard or the stored
       // result is touched.
       auto text = take_string(r, "text");
       if (!text) return fail(text.error());
       return dictation_result_copy(r.app, *text);
     }},
    {"voice_key_save", Runs::Inline,
     [](const Invoke& r) -> Result<json> {
       auto key = take_string(r, "key");
       if (!key) return fail(key.error());
       return voice_key_save(r.app, *key);
     }},
    {"voice_key_clear", Runs::Inline, [](const Invoke& r) { return voice_key_clear(r.app); }},
}};

}  // namespace

std::span<const CommandRow> dictation_command_rows() { return kRows; }

// The key is tried first; the stored credential is consulted only when no key is read.
Result<json> dictation_available(const AppHandle& app) {
  if (read_whisper_key(app)) return true;
  return app_state(app).platform_state.with(
      [](const PlatformState& p) { return p.device_credential.has_value(); });
}

Result<nlohmann::ordered_json> dictation_result_get(const AppHandle& app) {
  return to_json(app_state(app).last_dictation.get());
}

// Copies first and updates the record after, so a failed copy leaves the flags as they were.
Result<json> dictation_result_copy(const AppHandle& app, std::string_view text) {
  if (auto copied = deliver_text(app, text, Delivery::ClipboardOnly); !copied) {
    return fail(copied.error().message());
  }
  // The comparison and the change happen within one access to the slot. A newer dictation may have
  // replaced the result since the page fetched its text; its flags then stay untouched.
  app_state(app).last_dictation.with([&](std::optional<DictationResult>& last) {
    if (last && last->text == text) {
      last->pasted = false;
      last->copied = true;
    }
  });
  return nullptr;
}

}  // namespace qel::app
