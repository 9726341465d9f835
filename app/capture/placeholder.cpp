// Placeholders of the capture entry points and commands until the capture is built: the
// commands take their arguments as the real ones will, then answer that they are not available
// in this build.
#include "app/capture/capture.hpp"

#include "qel/shell/shell.hpp"

#include <array>
#include <string>

namespace qel::app {
namespace {

using nlohmann::json;
using qel::shell::Invoke;
using qel::shell::take_record;
using qel::shell::take_string;

struct RectPayload {
  double x = 0, y = 0, w = 0, h = 0;
};

Result<double> number_field(const json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end()) return fail(std::string("missing field `") + key + "`");
  if (!it->is_number()) {
    return fail("invalid type: " + qel::shell::describe_json(*it) + ", expected f64");
  }
  return it->get<double>();
}

Result<RectPayload> rect_from_value(const json& v) {
  if (!v.is_object()) {
    return fail("invalid type: " + qel::shell::describe_json(v) + ", expected struct RectPayload");
  }
  RectPayload r;
  for (auto [key, field] : {std::pair{"x", &r.x}, {"y", &r.y}, {"w", &r.w}, {"h", &r.h}}) {
    auto n = number_field(v, key);
    if (!n) return fail(n.error());
    *field = *n;
  }
  return r;
}

std::unexpected<Error> not_yet(std::string_view what) {
  return fail(std::string(what) + " is not available in this build");
}

Result<json> label_then_not_yet(const Invoke& r) {
  auto label = take_string(r, "label");
  if (!label) return fail(label.error());
  return not_yet(r.command);
}

Result<json> plain_not_yet(const Invoke& r) { return not_yet(r.command); }

const std::array<CommandRow, 12> kRows = {{
    {"start_capture", Runs::Task,
     [](const Invoke& r) -> Result<json> {
       auto mode = take_string(r, "mode");
       if (!mode) return fail(mode.error());
       start_capture(r.app, capture_mode_from_string(*mode));
       return nullptr;
     }},
    {"overlay_init", Runs::Inline, label_then_not_yet},
    {"overlay_set_mode", Runs::Inline,
     [](const Invoke& r) -> Result<json> {
       auto mode = take_string(r, "mode");
       if (!mode) return fail(mode.error());
       return not_yet(r.command);
     }},
    {"overlay_ready", Runs::Task, label_then_not_yet},
    {"overlay_submit", Runs::Task,
     [](const Invoke& r) -> Result<json> {
       auto label = take_string(r, "label");
       if (!label) return fail(label.error());
       auto rect = take_record<RectPayload>(r, "rect", rect_from_value);
       if (!rect) return fail(rect.error());
       return not_yet(r.command);
     }},
    {"overlay_dismiss", Runs::Task, plain_not_yet},
    // Nothing is captured in this build, so the latest-screenshot slot is always empty: null,
    // which the panel shows as no screenshot rather than as an error on every start.
    {"latest_screenshot", Runs::Inline, [](const Invoke&) -> Result<json> { return nullptr; }},
    {"save_latest_screenshot", Runs::Task, plain_not_yet},
    {"preview_init", Runs::Inline, plain_not_yet},
    {"preview_ready", Runs::Task, plain_not_yet},
    {"preview_copy", Runs::Task, plain_not_yet},
    {"preview_discard", Runs::Task, plain_not_yet},
}};

}  // namespace

void start_capture(const AppHandle&, CaptureMode) {}

bool close_overlays(const AppHandle& app) {
  bool any = false;
  for (const auto& label : app->window_labels()) {
    if (!label.starts_with("overlay-")) continue;
    any = true;
    (void)app->destroy_window(label);
  }
  return any;
}

std::span<const CommandRow> capture_command_rows() { return kRows; }

}  // namespace qel::app
