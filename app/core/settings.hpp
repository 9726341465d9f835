// The persisted settings record, its defaults, the strict reader of settings.json and the two
// writers (the pretty file text and the compact `settings_get` reply).
#pragma once

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "qel/core/error.hpp"

namespace qel::app {

inline constexpr std::string_view kDefaultPlatformBaseUrl = "https://account.kestrune.io";
inline constexpr std::string_view kDefaultVoiceBaseUrl = "https://voice.kestrune.io";

enum class OcrEnginePreference { Auto, Native, Glint };

std::string_view to_string(OcrEnginePreference pref);
std::optional<OcrEnginePreference> ocr_engine_from_string(std::string_view name);

struct Hotkeys {
  std::string dictate = "Alt+D";
  std::string screenshot = "Alt+S";
  std::string ocr = "Alt+O";
  std::string scroll_screenshot = "Alt+Shift+S";
  std::string scroll_ocr = "Alt+Shift+O";

  bool operator==(const Hotkeys&) const = default;
};

struct GlobalMouseGestures {
  bool scroll_screenshot = false;
  bool scroll_ocr = false;

  bool operator==(const GlobalMouseGestures&) const = default;
};

// Declared order is the order the writers emit the keys.
struct Settings {
  std::string zoh_base_url{kDefaultPlatformBaseUrl};
  std::string zoh_email;
  std::optional<std::string> dictation_language;
  std::string ui_language = "zh-CN";
  Hotkeys hotkeys;
  bool auto_paste = true;
  bool show_panel_on_start = true;
  std::string voice_base_url{kDefaultVoiceBaseUrl};
  std::string voice_model = "Systran/faster-whisper-small";
  std::optional<std::string> voice_prompt;
  bool auto_start = false;
  OcrEnginePreference ocr_engine = OcrEnginePreference::Auto;
  GlobalMouseGestures global_mouse_gestures;

  bool operator==(const Settings&) const = default;
};

// Reads the file text: exactly one JSON object, no byte-order mark, no trailing content, a
// repeated known key refused. Missing keys take their defaults; unknown keys are skipped.
Result<Settings> parse_settings(std::string_view text);

// Reads an already parsed value (the `settings` argument of settings_save) by the same rules.
Result<Settings> settings_from_value(const nlohmann::json& value);

// The text of settings.json: two-space indentation, no line break after the closing brace.
std::string settings_to_pretty_json(const Settings& settings);

// The `settings_get` reply: the same keys with no whitespace.
std::string settings_to_compact_json(const Settings& settings);

inline Settings clone_settings(const Settings& settings) { return settings; }

struct LoadedSettings {
  std::filesystem::path path;
  Settings settings;
  // The file existed but could not be read or parsed; the defaults stand in for it.
  bool file_rejected = false;
};

// `config_dir` is the application's configuration folder, or nothing when it cannot be resolved
// (the current folder stands in). Never fails. Writes nothing but the removal of the temporary
// files an interrupted save left beside settings.json. A file that exists but cannot be read is
// rejected like one that does not parse.
LoadedSettings load_settings(const std::optional<std::filesystem::path>& config_dir);

// Writes `text` to `path` through qel::write_file_atomically, so a crash or a full disk never
// leaves a truncated settings.json; a linked settings.json stays a link and the replaced file
// keeps its mode. Creates the missing parent folders. Errors read "<system message> (os error N)".
Result<void> write_settings_file(const std::filesystem::path& path, std::string_view text);

// Moves a rejected settings.json (unparsable or unreadable) aside as settings.json.invalid, so the
// first save does not silently discard what the user had; a link's file is moved, not the link.
// A file already gone is no failure.
Result<void> preserve_rejected_settings(const std::filesystem::path& path);

}  // namespace qel::app
