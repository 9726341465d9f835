// Overlay windows: one borderless, topmost window per monitor over its frozen frame, and the
// overlay page's commands.
#include <optional>

#include "app/capture/capture.hpp"
#include "app/capture/capture_internal.hpp"
#include "app/capture/main_thread.hpp"
#include "app/core/app_state.hpp"
#include "qel/core/log.hpp"
#include "qel/core/rgba_image.hpp"
#include "qel/shell/shell.hpp"

namespace qel::app {
namespace {

using nlohmann::json;

constexpr std::string_view kOverlayPrefix = "overlay-";

std::optional<OverlayPlacement> placement_for(AppState& state, const std::string& label) {
  return state.captures.with([&](const auto& map) -> std::optional<OverlayPlacement> {
    auto it = map.find(label);
    if (it == map.end()) return std::nullopt;
    return placement_of(it->second);
  });
}

}  // namespace

shell::WindowOptions overlay_window_options(const OverlayPlacement& p, std::string title) {
  shell::WindowOptions o;
  o.label = p.label;
  o.page = "overlay.html";
  o.title = std::move(title);
  // Mapped, one pixel in the monitor's corner, until overlay_ready fits it onto the monitor:
  // WebKitGTK runs no animation frames for the page of an unmapped window, and the page waits
  // for one before it calls overlay_ready; a window manager moves a window placed off the
  // screen back onto it.
  o.position = shell::LogicalPosition{p.x / p.scale_factor, p.y / p.scale_factor};
  o.size = shell::LogicalSize{1, 1};
  o.visibility = shell::Visibility::Shown;
  o.resizing = shell::Resizing::Fixed;
  o.maximizing = shell::Maximizing::Denied;
  o.decorations = shell::Decorations::None;
  o.stacking = shell::Stacking::AlwaysOnTop;
  o.focus = shell::Focus::Leave;
  o.taskbar = shell::TaskbarEntry::Skipped;
  return o;
}

OverlayPlacement placement_of(const MonitorCapture& capture) {
  OverlayPlacement p;
  p.label = capture.label;
  p.x = capture.x;
  p.y = capture.y;
  p.scale_factor = capture.scale_factor;
  if (capture.frame) {
    p.width = capture.frame->width();
    p.height = capture.frame->height();
  }
  return p;
}

std::string overlay_title(std::string_view ui_language) {
  if (ui_language == "zh-CN") return "Kestrune QEL · 区域选择";
  if (ui_language == "ja-JP") return "Kestrune QEL · 範囲選択";
  if (ui_language == "es-ES") return "Kestrune QEL · Selección de región";
  if (ui_language == "fr-FR") return "Kestrune QEL · Sélection de région";
  if (ui_language == "de-DE") return "Kestrune QEL · Bereichsauswahl";
  return "Kestrune QEL · Region selection";
}

bool close_overlays(const AppHandle& app) {
  bool any = false;
  for (const auto& label : app->window_labels()) {
    if (!label.starts_with(kOverlayPrefix)) continue;
    any = true;
    (void)app->destroy_window(label);
  }
  return any;
}

Result<void> fit_window_to_monitor(const AppHandle& app, const OverlayPlacement& p) {
  // Logical pixels are the shell's physical ones divided by the window's scale factor.
  auto scale = app->scale_factor(p.label);
  if (!scale) return std::unexpected(scale.error());
  const double s = *scale > 0 ? *scale : 1.0;
  if (auto moved = app->set_position(p.label, {p.x / s, p.y / s}); !moved) return moved;
  if (auto sized = app->set_size(p.label, {p.width / s, p.height / s}); !sized) return sized;
  return app->set_always_on_top(p.label, shell::Stacking::AlwaysOnTop);
}

Result<void> open_overlay_windows(const AppHandle& app,
                                  const std::vector<OverlayPlacement>& entries) {
  AppState& state = app_state(app);
  for (const auto& entry : entries) {
    const std::string language =
        state.settings.with([](const Settings& s) { return s.ui_language; });
    if (auto built = app->create_window(overlay_window_options(entry, overlay_title(language)));
        !built) {
      close_overlays(app);
      return built;
    }
  }
  return {};
}

void clear_capture_session(const AppHandle& app) {
  close_overlays(app);
  app_state(app).captures.set({});
}

Result<nlohmann::ordered_json> overlay_init(const AppHandle& app, const std::string& label) {
  AppState& state = app_state(app);
  // The one place that nests locks: captures, then the mode, then the settings.
  struct Reply {
    std::shared_ptr<const std::string> png;
    CaptureMode mode;
    bool primary;
    std::string language;
  };
  auto reply = state.captures.with([&](const auto& map) -> std::optional<Reply> {
    auto it = map.find(label);
    if (it == map.end()) return std::nullopt;
    const CaptureMode mode = state.capture_mode.get();
    std::string language = state.settings.with([](const Settings& s) { return s.ui_language; });
    return Reply{it->second.png, mode, it->second.primary, std::move(language)};
  });
  if (!reply) return fail("capture expired");
  qel::log::target("qel_lib::capture")->debug("{} init", label);
  auto out = nlohmann::ordered_json::object();
  out["png"] = reply->png ? *reply->png : std::string();
  out["mode"] = std::string(to_string(reply->mode));
  out["primary"] = reply->primary;
  out["ui_language"] = std::move(reply->language);
  return out;
}

Result<json> overlay_set_mode(const AppHandle& app, const std::string& mode) {
  AppState& state = app_state(app);
  if (state.captures.with([](const auto& map) { return map.empty(); }))
    return fail("capture expired");
  state.capture_mode.set(capture_mode_from_string(mode));
  return nullptr;
}

Result<json> overlay_ready(const AppHandle& app, const std::string& label) {
  AppState& state = app_state(app);
  auto primary = state.captures.with([&](const auto& map) -> std::optional<bool> {
    auto it = map.find(label);
    if (it == map.end()) return std::nullopt;
    return it->second.primary;
  });
  if (!primary) return fail("capture expired");
  qel::log::target("qel_lib::capture")->debug("{} ready", label);
  auto shown = on_main_thread<json>(app, [app, label, focus = *primary]() -> Result<json> {
    if (!app->has_window(label)) return fail("overlay window not found");
    if (auto p = placement_for(app_state(app), label)) (void)fit_window_to_monitor(app, *p);
    if (auto ok = app->show_window(label); !ok) return std::unexpected(ok.error());
    if (focus) {
      if (auto ok = app->focus_window(label); !ok) return std::unexpected(ok.error());
    }
    return nullptr;
  });
  return shown;
}

Result<json> overlay_dismiss(const AppHandle& app) {
  (void)on_main_thread<json>(app, [app]() -> Result<json> {
    clear_capture_session(app);
    return nullptr;
  });
  // Emptied here as well: a refused or late main-thread step must not keep the frames.
  app_state(app).captures.set({});
  return nullptr;
}

}  // namespace qel::app
