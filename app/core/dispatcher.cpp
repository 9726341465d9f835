#include "app/core/dispatcher.hpp"

#include "app/core/fatal.hpp"
#include "app/core/lifecycle.hpp"
#include "app/core/runtime.hpp"
#include "app/core/services.hpp"
#include "app/core/settings_commands.hpp"
#include "app/core/subsystems.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <memory>
#include <string>

namespace qel::app {
namespace {

using nlohmann::json;
using qel::shell::Invoke;
using qel::shell::take_record;
using qel::shell::take_string;

using Call = Result<json> (*)(const Invoke&);

struct Command {
  std::string_view name;
  Runs runs;
  Call call;
};

// Each entry takes its arguments in table order (the application handle comes from the
// request, never from the JSON) and calls its handler; the first argument error is the reply.
const std::array<Command, 30> kCommands = {{
    {"settings_get", Runs::Inline, [](const Invoke& r) { return settings_get(r.app); }},
    {"settings_save", Runs::Task,
     [](const Invoke& r) -> Result<json> {
       auto s = take_record<Settings>(r, "settings", settings_from_value);
       if (!s) return fail(s.error());
       return settings_save(r.app, *s);
     }},
    {"startup_cancel", Runs::Inline, [](const Invoke& r) { return startup_cancel(r.app); }},
    {"close_window", Runs::Task,
     [](const Invoke& r) -> Result<json> {
       auto label = take_string(r, "label");
       if (!label) return fail(label.error());
       return close_window(r.app, *label);
     }},
    {"result_copy", Runs::Task,
     [](const Invoke& r) -> Result<json> {
       auto text = take_string(r, "text");
       if (!text) return fail(text.error());
       return result_copy(r.app, *text);
     }},
    {"start_capture", Runs::Task,
     [](const Invoke& r) -> Result<json> {
       auto mode = take_string(r, "mode");
       if (!mode) return fail(mode.error());
       start_capture(r.app, capture_mode_from_string(*mode));
       return nullptr;
     }},
    {"overlay_init", Runs::Inline,
     [](const Invoke& r) -> Result<json> {
       auto label = take_string(r, "label");
       if (!label) return fail(label.error());
       return overlay_init(r.app, *label);
     }},
    {"overlay_set_mode", Runs::Inline,
     [](const Invoke& r) -> Result<json> {
       auto mode = take_string(r, "mode");
       if (!mode) return fail(mode.error());
       return overlay_set_mode(r.app, *mode);
     }},
    {"overlay_ready", Runs::Task,
     [](const Invoke& r) -> Result<json> {
       auto label = take_string(r, "label");
       if (!label) return fail(label.error());
       return overlay_ready(r.app, *label);
     }},
    {"overlay_submit", Runs::Task,
     [](const Invoke& r) -> Result<json> {
       auto label = take_string(r, "label");
       if (!label) return fail(label.error());
       auto rect = take_record<RectPayload>(r, "rect", rect_from_value);
       if (!rect) return fail(rect.error());
       return overlay_submit(r.app, *label, *rect);
     }},
    {"overlay_dismiss", Runs::Task, [](const Invoke& r) { return overlay_dismiss(r.app); }},
    {"latest_screenshot", Runs::Inline, [](const Invoke& r) { return latest_screenshot(r.app); }},
    {"save_latest_screenshot", Runs::Task,
     [](const Invoke& r) { return save_latest_screenshot(r.app); }},
    {"preview_init", Runs::Inline, [](const Invoke& r) { return preview_init(r.app); }},
    {"preview_ready", Runs::Task, [](const Invoke& r) { return preview_ready(r.app); }},
    {"preview_copy", Runs::Task, [](const Invoke& r) { return preview_copy(r.app); }},
    {"preview_discard", Runs::Task, [](const Invoke& r) { return preview_discard(r.app); }},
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
    {"dictate_cancel", Runs::Task, [](const Invoke& r) { return dictate_cancel(r.app); }},
    {"dictation_available", Runs::Inline,
     [](const Invoke& r) { return dictation_available(r.app); }},
    {"dictation_result_get", Runs::Inline,
     [](const Invoke& r) { return dictation_result_get(r.app); }},
    {"dictation_result_copy", Runs::Task,
     [](const Invoke& r) -> Result<json> {
       auto text = take_string(r, "text");
       if (!text) return fail(text.error());
       return dictation_result_copy(r.app, *text);
     }},
    {"voice_key_save", Runs::Inline,
     [](const Invoke& r) -> Result<json> {
       auto key = take_string(r, "key");
       if (!key) return fail(key.error());
       return voice_key_save(*key);
     }},
    {"voice_key_clear", Runs::Inline, [](const Invoke&) { return voice_key_clear(); }},
    {"platform_status", Runs::Task, [](const Invoke& r) { return platform_status(r.app); }},
    {"platform_sign_in", Runs::Task, [](const Invoke& r) { return platform_sign_in(r.app); }},
    {"platform_sign_in_cancel", Runs::Inline,
     [](const Invoke& r) { return platform_sign_in_cancel(r.app); }},
    {"platform_sign_out", Runs::Task, [](const Invoke& r) { return platform_sign_out(r.app); }},
    {"platform_open_portal", Runs::Inline,
     [](const Invoke& r) { return platform_open_portal(r.app); }},
}};

const Command* find_command(std::string_view name) {
  for (const auto& c : kCommands) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

// Runs the command and answers it. A fault inside the handler is written to the diagnostics
// log and answered with an error text, so the page's promise never stays pending.
void run_and_answer(Invoke& request, const Command& command) {
  Result<json> result = fail("");
  try {
    result = command.call(request);
  } catch (...) {
    const std::string context = "command " + std::string(command.name);
    report_fault(std::current_exception(), context);
    request.reply.err("internal error in command " + std::string(command.name));
    return;
  }
  request.reply.send(result);
}

}  // namespace

bool invoke_dispatch(Invoke& request) {
  const Command* command = find_command(request.command);
  if (!command) return false;
  if (command->runs == Runs::Inline) {
    run_and_answer(request, *command);
    return true;
  }
  // The task takes the request over; nothing waits for it.
  auto owned = std::make_shared<Invoke>(std::move(request));
  runtime().post_blocking([owned, command] { run_and_answer(*owned, *command); },
                          "command " + std::string(command->name));
  return true;
}

std::vector<CommandInfo> command_table() {
  std::vector<CommandInfo> out;
  out.reserve(kCommands.size());
  for (const auto& c : kCommands) out.push_back({c.name, c.runs});
  return out;
}

}  // namespace qel::app
