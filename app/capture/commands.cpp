// The capture's rows of the command table: arguments taken by key, then the handlers.
#include <array>
#include <functional>
#include <optional>
#include <variant>

#include "app/capture/capture.hpp"
#include "app/capture/capture_internal.hpp"
#include "qel/shell/shell.hpp"

namespace qel::app {
namespace {

using nlohmann::json;
using qel::shell::Invoke;
using qel::shell::take_record;
using qel::shell::take_string;

template <Result<json> (*Handler)(const AppHandle&, const std::string&)>
Result<json> with_label(const Invoke& r) {
  auto label = take_string(r, "label");
  if (!label) return fail(label.error());
  return Handler(r.app, *label);
}

// The selection a page names ("generation"), when it names one as a whole number.
std::optional<std::uint64_t> generation_of(const Invoke& r) {
  // Arguments held in another form than a JSON object count as naming no generation, not as an
  // error.
  const auto* args = std::get_if<json>(&r.args);
  if (!args || !args->is_object()) return std::nullopt;
  auto it = args->find("generation");
  // A parsed 7 passes; -1, 7.0 and "7" do not. Without a number overlay_ready and overlay_painted
  // skip the generation check, and overlay_dismiss ends the selection that is current.
  if (it == args->end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// The handler is a template argument, so each instance is an ordinary function that can stand in
// the table without captured state.
template <Result<json> (*Handler)(const AppHandle&)>
Result<json> plain(const Invoke& r) {
  return Handler(r.app);
}

// Stands apart from the other handlers because overlay_init replies with ordered_json, which keeps
// its keys in the order they were added, where plain json sorts them.
RecordReply overlay_init_reply(const Invoke& r) {
  auto label = take_string(r, "label");
  if (!label) return fail(label.error());
  return overlay_init(r.app, *label);
}

RecordReply latest_screenshot_reply(const Invoke& r) { return latest_screenshot(r.app); }

// Handlers that wait for the main thread through on_main_thread must be Task rows, so that the
// wait blocks a pool thread. Rows answered by a record_reply leave the ordinary handler null. The
// array size has to follow the rows: one too many fails to compile, but one too few silently
// leaves an empty row at the end.
const std::array<CommandRow, 13> kRows = {{
    {"start_capture", Runs::Task,
     [](const Invoke& r) -> Result<json> {
       auto mode = take_string(r, "mode");
       if (!mode) return fail(mode.error());
       // start_capture returns nothing, so the null reply does not tell whether a capture began; a
       // failed capture is told by toast.
       start_capture(r.app, capture_mode_from_string(*mode));
       return nullptr;
     }},
    {"overlay_init", Runs::Inline, nullptr, record_reply<overlay_init_reply>},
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
       // Passing the generation lets a late call from an earlier selection's page fail, although
       // the new selection uses the same label.
       return overlay_ready(r.app, *label, generation_of(r));
     }},
    {"overlay_painted", Runs::Task,
     [](const Invoke& r) -> Result<json> {
       auto label = take_string(r, "label");
       if (!label) return fail(label.error());
       return overlay_painted(r.app, *label, generation_of(r));
     }},
    {"overlay_submit", Runs::Task,
     [](const Invoke& r) -> Result<json> {
       auto label = take_string(r, "label");
       if (!label) return fail(label.error());
       // The rectangle is parsed before overlay_submit is called, so a malformed one leaves the
       // selection untouched.
       auto rect = take_record<RectPayload>(r, "rect", rect_from_value);
       if (!rect) return fail(rect.error());
       return overlay_submit(r.app, *label, *rect);
     }},
    {"overlay_dismiss", Runs::Task,
     [](const Invoke& r) -> Result<json> { return overlay_dismiss(r.app, generation_of(r)); }},
    {"latest_screenshot", Runs::Inline, nullptr, record_reply<latest_screenshot_reply>},
    {"save_latest_screenshot", Runs::Task, plain<save_latest_screenshot>},
    {"preview_init", Runs::Inline, plain<preview_init>},
    {"preview_ready", Runs::Task, plain<preview_ready>},
    {"preview_copy", Runs::Task, plain<preview_copy>},
    {"preview_discard", Runs::Task, plain<preview_discard>},
}};

}  // namespace

// The span points into a table with static storage, so callers may keep it.
std::span<const CommandRow> capture_command_rows() { return kRows; }

}  // namespace qel::app
