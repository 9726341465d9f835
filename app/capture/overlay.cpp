// Overlay windows: one borderless, topmost window per monitor over its frozen frame, and the
// overlay page's commands.
#include <algorithm>
#include <charconv>
#include <chrono>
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

bool matches(const OverlaySlot& slot, const OverlayPlacement& p, const std::string& title) {
  return slot.x == p.x && slot.y == p.y && slot.width == p.width && slot.height == p.height &&
         slot.scale_factor == p.scale_factor && slot.title == title;
}

// A window kept ready for its monitor (its slot and its window both there).
bool kept_ready(const AppHandle& app, const std::string& label) {
  AppState* state = try_app_state(app);
  if (!state) return false;
  const bool slot = state->overlay_slots.with([&](const auto& s) { return s.contains(label); });
  return slot && app->has_window(label);
}

// A view that has been shown keeps its page's drawing memory while parked (some 60 MiB in the
// web process for a whole-monitor page); windows parked this long are made anew, hidden, and
// hold none until shown, so the program rests at its size before the first selection. A
// selection right after the last one still finds them ready; a later one finds views made anew
// and never shown, which take some tens of milliseconds longer to cover their monitors.
constexpr std::chrono::milliseconds kParkedRenewal{2000};

// An OCR selection's result window follows within a second or two. While views that have been
// shown are parked, the shared web process stays above its memory limit and releases memory at
// every check, and a page made then is painted late: the window thread waits up to half a second
// in the new view's first draw, and the clipboard with it. Those views are made anew at once.
std::chrono::milliseconds parked_renewal_after(CaptureMode ended) {
  return ended == CaptureMode::Ocr ? std::chrono::milliseconds(0) : kParkedRenewal;
}

void renew_parked_overlays_later(const AppHandle& app) {
  AppState* state = try_app_state(app);
  if (!state) return;
  std::weak_ptr<shell::Shell> weak = app;
  const auto after = parked_renewal_after(state->capture_mode.get());
  (void)app->post_after(after, [weak, parked = state->capture_generation.load()] {
    auto app = weak.lock();
    AppState* state = app ? try_app_state(app) : nullptr;
    // A selection opened or being prepared since: its windows are in use.
    if (!state || state->capture_generation.load() != parked || state->capture_busy.load()) return;
    auto slots = state->overlay_slots.get();
    for (const auto& [label, slot] : slots) {
      if (slot.open) return;
    }
    state->overlay_slots.set({});
    for (const auto& [label, slot] : slots) {
      if (app->has_window(label)) (void)app->destroy_window(label);
    }
    prepare_overlay_windows_soon(app, std::chrono::milliseconds(0));
  });
}

}  // namespace

shell::WindowOptions overlay_window_options(const OverlayPlacement& p, std::string title) {
  shell::WindowOptions o;
  o.label = p.label;
  o.page = "overlay.html";
  o.title = std::move(title);
  // Made ahead at its monitor's place and size and kept hidden between selections: its page is
  // loaded and laid out when a selection opens, and showing it then repaints the view without
  // waiting for the web process to lay out a new size.
  o.position = shell::LogicalPosition{p.x / p.scale_factor, p.y / p.scale_factor};
  o.size = shell::LogicalSize{p.width / p.scale_factor, p.height / p.scale_factor};
  o.visibility = shell::Visibility::Hidden;
  // The window paints the frozen frame itself, under the page's veil and selection.
  o.transparency = shell::Transparency::PageOnly;
  o.resizing = shell::Resizing::Fixed;
  o.maximizing = shell::Maximizing::Denied;
  o.decorations = shell::Decorations::None;
  o.stacking = shell::Stacking::AlwaysOnTop;
  o.focus = shell::Focus::Leave;
  o.taskbar = shell::TaskbarEntry::Skipped;
  return o;
}

OverlayPlacement placement_of(const shell::Monitor& monitor, std::size_t index) {
  OverlayPlacement p;
  p.label = std::string(kOverlayPrefix) + std::to_string(index);
  p.x = monitor.position.x;
  p.y = monitor.position.y;
  p.scale_factor = monitor.scale_factor >= 0.1 ? monitor.scale_factor : 0.1;
  p.width = monitor.size.width;
  p.height = monitor.size.height;
  return p;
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
  std::vector<std::string> parked;
  if (AppState* state = try_app_state(app)) {
    state->overlay_slots.with([&](auto& slots) {
      for (auto& [label, slot] : slots) {
        any = any || slot.open;
        if (slot.open) parked.push_back(label);
        slot.open = false;
      }
    });
  }
  for (const auto& label : parked) {
    if (!app->has_window(label)) continue;
    // Hidden first, emptied after: the window never shows without its frame, and a parked
    // window holds no frame to show at the next selection.
    (void)app->hide_window(label);
    (void)app->clear_window_backdrop(label);
    (void)app->emit_to(label, "overlay-park", nlohmann::json::object());
  }
  if (!parked.empty()) renew_parked_overlays_later(app);
  // Overlay windows kept by no slot are not this program's ready ones: they go.
  for (const auto& label : app->window_labels()) {
    if (!label.starts_with(kOverlayPrefix) || kept_ready(app, label)) continue;
    any = true;
    (void)app->destroy_window(label);
  }
  return any;
}

std::vector<std::string> open_overlay_labels(const AppHandle& app) {
  std::vector<std::string> out;
  app_state(app).overlay_slots.with([&](const auto& slots) {
    for (const auto& [label, slot] : slots) {
      if (slot.open) out.push_back(label);
    }
  });
  return out;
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

Result<void> prepare_overlay_windows(const AppHandle& app,
                                     const std::vector<OverlayPlacement>& entries) {
  AppState& state = app_state(app);
  const std::string title =
      overlay_title(state.settings.with([](const Settings& s) { return s.ui_language; }));
  auto slots = state.overlay_slots.get();
  // Windows of monitors that are gone, or that no longer match their monitor, are made anew.
  for (const auto& [label, slot] : slots) {
    auto entry = std::find_if(entries.begin(), entries.end(),
                              [&](const OverlayPlacement& e) { return e.label == label; });
    if (entry != entries.end() && matches(slot, *entry, title) && app->has_window(label)) continue;
    if (slot.open) continue;  // the open selection's window stays until the selection ends
    state.overlay_slots.with([&](auto& s) { s.erase(label); });
    if (app->has_window(label)) (void)app->destroy_window(label);
  }
  for (const auto& entry : entries) {
    if (kept_ready(app, entry.label)) continue;
    if (app->has_window(entry.label)) (void)app->destroy_window(entry.label);
    if (auto built = app->create_window(overlay_window_options(entry, title)); !built) {
      return built;
    }
    state.overlay_slots.with([&](auto& s) {
      s[entry.label] = OverlaySlot{entry.x, entry.y, entry.width, entry.height, entry.scale_factor,
                                   title,   false};
    });
  }
  return {};
}

void prepare_overlay_windows_soon(const AppHandle& app, std::chrono::milliseconds delay) {
  std::weak_ptr<shell::Shell> weak = app;
  (void)app->post_after(delay, [weak] {
    auto app = weak.lock();
    if (!app || !try_app_state(app)) return;
    std::vector<OverlayPlacement> entries;
    const auto monitors = app->monitors();
    for (std::size_t i = 0; i < monitors.size(); ++i)
      entries.push_back(placement_of(monitors[i], i));
    if (auto made = prepare_overlay_windows(app, entries); !made) {
      qel::log::target("qel_lib::capture")
          ->warn("overlays not prepared: {}", made.error().message());
    }
  });
}

Result<void> open_overlay_windows(const AppHandle& app,
                                  const std::vector<OverlayPlacement>& entries,
                                  std::uint64_t generation) {
  AppState& state = app_state(app);
  if (auto made = prepare_overlay_windows(app, entries); !made) {
    close_overlays(app);
    return made;
  }
  for (const auto& entry : entries) {
    state.overlay_slots.with([&](auto& s) { s[entry.label].open = true; });
    auto backdrop = state.captures.with([&](const auto& map) {
      auto it = map.find(entry.label);
      return it == map.end() ? nullptr : it->second.backdrop;
    });
    if (auto painted = app->set_window_backdrop(entry.label, std::move(backdrop)); !painted) {
      close_overlays(app);
      return painted;
    }
    // The page sets its texts, listens, and asks to be shown (overlay_init, overlay_ready).
    (void)app->emit_to(entry.label, "overlay-arm", json{{"generation", generation}});
  }
  return {};
}

void clear_capture_session(const AppHandle& app, std::uint64_t generation) {
  if (!end_selection(app_state(app), generation)) return;
  close_overlays(app);
}

bool end_selection(AppState& state, std::uint64_t generation) {
  return state.captures.with([&](auto& map) {
    if (map.empty() || map.begin()->second.generation != generation) return false;
    map.clear();
    return true;
  });
}

std::optional<Result<shell::Resource>> serve_capture_frame(shell::Shell& shell,
                                                           std::string_view path) {
  // "/capture/<label>/<generation>": the frame's RGBA rows, top to bottom, read in place.
  constexpr std::string_view kPrefix = "/capture/";
  if (!path.starts_with(kPrefix)) return std::nullopt;
  path.remove_prefix(kPrefix.size());
  const auto slash = path.find('/');
  if (slash == std::string_view::npos) return fail("capture expired");
  const std::string label(path.substr(0, slash));
  const std::string_view number = path.substr(slash + 1);
  std::uint64_t generation = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), generation);
  if (error != std::errc{} || end != number.data() + number.size()) return fail("capture expired");
  AppState* state = try_app_state(shell.shared_from_this());
  if (!state) return fail("capture expired");
  auto frame = state->captures.with([&](const auto& map) -> std::shared_ptr<const core::RgbaImage> {
    auto it = map.find(label);
    if (it == map.end() || it->second.generation != generation) return nullptr;
    return it->second.frame;
  });
  if (!frame) return fail("capture expired");
  return shell::Resource{"application/octet-stream", frame, frame->pixels()};
}

Result<nlohmann::ordered_json> overlay_init(const AppHandle& app, const std::string& label) {
  AppState& state = app_state(app);
  // The one place that nests locks: captures, then the mode, then the settings.
  struct Reply {
    std::uint64_t generation;
    std::uint32_t width;
    std::uint32_t height;
    CaptureMode mode;
    bool primary;
    std::string language;
  };
  auto reply = state.captures.with([&](const auto& map) -> std::optional<Reply> {
    auto it = map.find(label);
    if (it == map.end()) return std::nullopt;
    const CaptureMode mode = state.capture_mode.get();
    std::string language = state.settings.with([](const Settings& s) { return s.ui_language; });
    const auto& frame = it->second.frame;
    return Reply{it->second.generation,        frame ? frame->width() : 0u,
                 frame ? frame->height() : 0u, mode,
                 it->second.primary,           std::move(language)};
  });
  if (!reply) return fail("capture expired");
  qel::log::target("qel_lib::capture")->debug("{} init", label);
  auto out = nlohmann::ordered_json::object();
  out["frame"] = "/capture/" + label + "/" + std::to_string(reply->generation);
  out["width"] = reply->width;
  out["height"] = reply->height;
  out["generation"] = reply->generation;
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

Result<json> overlay_ready(const AppHandle& app, const std::string& label,
                           std::optional<std::uint64_t> generation) {
  AppState& state = app_state(app);
  auto primary = state.captures.with([&](const auto& map) -> std::optional<bool> {
    auto it = map.find(label);
    if (it == map.end()) return std::nullopt;
    if (generation && it->second.generation != *generation) return std::nullopt;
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
      // Whatever window the window manager lets keep the focus, the selection's keys come here.
      if (auto ok = app->grab_keyboard(label); !ok) return std::unexpected(ok.error());
    }
    return nullptr;
  });
  return shown;
}

Result<json> overlay_painted(const AppHandle& app, const std::string& label,
                             std::optional<std::uint64_t> generation) {
  AppState& state = app_state(app);
  const bool open = state.captures.with([&](const auto& map) {
    auto it = map.find(label);
    return it != map.end() && (!generation || it->second.generation == *generation);
  });
  if (!open) return fail("capture expired");
  return on_main_thread<json>(app, [app, label]() -> Result<json> {
    if (!app->has_window(label)) return fail("overlay window not found");
    if (auto ok = app->show_page(label); !ok) return std::unexpected(ok.error());
    return nullptr;
  });
}

Result<json> overlay_dismiss(const AppHandle& app, std::optional<std::uint64_t> generation) {
  AppState& state = app_state(app);
  // The selection open now, unless the page names the one it belongs to.
  const std::uint64_t target = generation.value_or(state.capture_generation.load());
  (void)on_main_thread<json>(app, [app, target]() -> Result<json> {
    clear_capture_session(app, target);
    return nullptr;
  });
  // Emptied here as well: a refused or late main-thread step must not keep the frames.
  (void)end_selection(state, target);
  return nullptr;
}

}  // namespace qel::app
