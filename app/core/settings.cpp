/*
 * Turns settings.json into a Settings record and back. load_settings clears leftover temporary
 * files, reads the text and hands it to parse_settings, which goes through the strict JSON parser
 * to settings_from_value; the readers there start from the defaults and report the first error.
 * Writing goes the other way: to_ordered fixes the key order for both the file text and the
 * compact reply, and write_settings_file replaces the file atomically. A rejected file must go
 * through preserve_rejected_settings before the first write, or its content is lost.
 */
#include "app/core/settings.hpp"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <system_error>
#include <vector>

#include "qel/core/atomic_file.hpp"
#include "qel/core/log.hpp"
#include "qel/core/os_error.hpp"
#include "qel/core/strict_json.hpp"
#include "qel/core/unique_fd.hpp"
#include "qel/shell/invoke.hpp"

namespace qel::app {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Meant for a file that does not exist yet; a replaced settings.json keeps the mode it has.
constexpr mode_t kNewSettingsFileMode = 0644;

// Used only to refuse repeated keys. A key added to settings_from_value belongs here too, or
// settings_unique_member lets its repeats through.
constexpr std::array<std::string_view, 13> kSettingsKeys = {
    "zoh_base_url", "zoh_email",           "dictation_language",   "ui_language", "hotkeys",
    "auto_paste",   "show_panel_on_start", "voice_base_url",       "voice_model", "voice_prompt",
    "auto_start",   "ocr_engine",          "global_mouse_gestures"};
constexpr std::array<std::string_view, 5> kHotkeyKeys = {"dictate", "screenshot", "ocr",
                                                         "scroll_screenshot", "scroll_ocr"};
constexpr std::array<std::string_view, 2> kGestureKeys = {"scroll_screenshot", "scroll_ocr"};

// The keys that may occur once: those of the top-level record and of its two nested records.
bool settings_unique_member(std::span<const qel::JsonPathStep> path, std::string_view key) {
  auto in = [&](const auto& keys) {
    for (auto k : keys) {
      if (k == key) return true;
    }
    return false;
  };
  if (path.empty()) return in(kSettingsKeys);
  // Beyond the top level, only direct members of the two nested records are checked: for `dictate`
  // inside `hotkeys` the path is the single step `hotkeys`. Repeats in array elements or deeper
  // objects are not refused here.
  if (path.size() != 1 || path[0].is_index) return false;
  if (path[0].key == "hotkeys") return in(kHotkeyKeys);
  if (path[0].key == "global_mouse_gestures") return in(kGestureKeys);
  return false;
}

std::string invalid_type(const json& found, std::string_view expected) {
  return "invalid type: " + qel::shell::describe_json(found) + ", expected " +
         std::string(expected);
}

Result<std::string> read_text(const json& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}

// Null and a missing key both end as no value, because the fields read with this have no text by
// default. An empty string stays a present, empty text.
Result<std::optional<std::string>> read_optional_text(const json& v) {
  if (v.is_null()) return std::optional<std::string>{};
  auto text = read_text(v);
  if (!text) return fail(text.error());
  return std::optional<std::string>(std::move(*text));
}

Result<bool> read_bool(const json& v) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Result<OcrEnginePreference> read_engine(const json& v) {
  if (!v.is_string()) return fail(invalid_type(v, "enum OcrEnginePreference"));
  const auto& name = v.get_ref<const std::string&>();
  // Names match exactly, so `Auto` is refused as an unknown variant rather than replaced by the
  // default.
  if (auto pref = ocr_engine_from_string(name)) return *pref;
  return fail("unknown variant `" + name + "`, expected one of `auto`, `native`, `glint`");
}

// Reads `key` of `object` into `out` with `reader` when present; a missing key keeps the default.
template <class T, class Reader>
Result<void> field(const json& object, std::string_view key, T& out, Reader reader) {
  auto it = object.find(key);
  if (it == object.end()) return {};
  // A present null is not a missing key: it reaches the reader, where read_text refuses it and
  // read_optional_text accepts it.
  auto value = reader(*it);
  if (!value) return fail(value.error());
  out = std::move(*value);
  return {};
}

Result<Hotkeys> read_hotkeys(const json& v) {
  if (!v.is_object()) return fail(invalid_type(v, "struct Hotkeys"));
  Hotkeys h;
  // The list reads every field before the loop looks at a result. The first error in listed order
  // is returned, and the partly filled record is dropped.
  for (auto r : {field(v, "dictate", h.dictate, read_text),
                 field(v, "screenshot", h.screenshot, read_text), field(v, "ocr", h.ocr, read_text),
                 field(v, "scroll_screenshot", h.scroll_screenshot, read_text),
                 field(v, "scroll_ocr", h.scroll_ocr, read_text)}) {
    if (!r) return fail(r.error());
  }
  return h;
}

Result<GlobalMouseGestures> read_gestures(const json& v) {
  if (!v.is_object()) return fail(invalid_type(v, "struct GlobalMouseGestures"));
  GlobalMouseGestures g;
  for (auto r : {field(v, "scroll_screenshot", g.scroll_screenshot, read_bool),
                 field(v, "scroll_ocr", g.scroll_ocr, read_bool)}) {
    if (!r) return fail(r.error());
  }
  return g;
}

// nlohmann::json would sort the keys; ordered_json keeps the order of insertion, so the order of
// these assignments is the order in the file and must follow the declaration of Settings.
nlohmann::ordered_json to_ordered(const Settings& s) {
  using oj = nlohmann::ordered_json;
  // Absent text is written as null rather than left out, and reads back as no value.
  auto opt = [](const std::optional<std::string>& v) { return v ? oj(*v) : oj(nullptr); };
  oj hotkeys = oj::object();
  hotkeys["dictate"] = s.hotkeys.dictate;
  hotkeys["screenshot"] = s.hotkeys.screenshot;
  hotkeys["ocr"] = s.hotkeys.ocr;
  hotkeys["scroll_screenshot"] = s.hotkeys.scroll_screenshot;
  hotkeys["scroll_ocr"] = s.hotkeys.scroll_ocr;
  oj gestures = oj::object();
  gestures["scroll_screenshot"] = s.global_mouse_gestures.scroll_screenshot;
  gestures["scroll_ocr"] = s.global_mouse_gestures.scroll_ocr;
  oj out = oj::object();
  out["zoh_base_url"] = s.zoh_base_url;
  out["zoh_email"] = s.zoh_email;
  out["dictation_language"] = opt(s.dictation_language);
  out["ui_language"] = s.ui_language;
  out["hotkeys"] = std::move(hotkeys);
  out["auto_paste"] = s.auto_paste;
  out["show_panel_on_start"] = s.show_panel_on_start;
  out["voice_base_url"] = s.voice_base_url;
  out["voice_model"] = s.voice_model;
  out["voice_prompt"] = opt(s.voice_prompt);
  out["auto_start"] = s.auto_start;
  out["ocr_engine"] = std::string(to_string(s.ocr_engine));
  out["global_mouse_gestures"] = std::move(gestures);
  return out;
}

// The whole file, or the errno of the failed open or read.
std::expected<std::string, int> read_file_text(const fs::path& path) {
  // O_CLOEXEC keeps the descriptor from leaking into a program started while the file is open.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::unexpected(errno);
  std::string text;
  char chunk[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      // A signal interrupted the read before it delivered data, so trying again loses nothing.
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return text;
    // A read may return less than a full chunk, so only n bytes are taken. A file of 20000 bytes
    // can arrive as 16384, then 3616, then the 0 that ends the loop.
    text.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string_view to_string(OcrEnginePreference pref) {
  switch (pref) {
    case OcrEnginePreference::Auto:
      return "auto";
    case OcrEnginePreference::Native:
      return "native";
    case OcrEnginePreference::Glint:
      return "glint";
  }
  // Reached only by a value outside the enumerators; without it the function would end without
  // returning.
  return "auto";
}

// The inverse of to_string. A new engine needs both, or the name a save wrote would be refused at
// the next start.
std::optional<OcrEnginePreference> ocr_engine_from_string(std::string_view name) {
  if (name == "auto") return OcrEnginePreference::Auto;
  if (name == "native") return OcrEnginePreference::Native;
  if (name == "glint") return OcrEnginePreference::Glint;
  return std::nullopt;
}

Result<Settings> settings_from_value(const json& v) {
  if (!v.is_object()) return fail(invalid_type(v, "struct Settings"));
  Settings s;
  // As in read_hotkeys, the first error in this order wins: with a number for both `auto_paste`
  // and `zoh_email`, the message is the one about `zoh_email`, expecting a string.
  for (auto r : {field(v, "zoh_base_url", s.zoh_base_url, read_text),
                 field(v, "zoh_email", s.zoh_email, read_text),
                 field(v, "dictation_language", s.dictation_language, read_optional_text),
                 field(v, "ui_language", s.ui_language, read_text),
                 field(v, "hotkeys", s.hotkeys, read_hotkeys),
                 field(v, "auto_paste", s.auto_paste, read_bool),
                 field(v, "show_panel_on_start", s.show_panel_on_start, read_bool),
                 field(v, "voice_base_url", s.voice_base_url, read_text),
                 field(v, "voice_model", s.voice_model, read_text),
                 field(v, "voice_prompt", s.voice_prompt, read_optional_text),
                 field(v, "auto_start", s.auto_start, read_bool),
                 field(v, "ocr_engine", s.ocr_engine, read_engine),
                 field(v, "global_mouse_gestures", s.global_mouse_gestures, read_gestures)}) {
    if (!r) return fail(r.error());
  }
  return s;
}

Result<Settings> parse_settings(std::string_view text) {
  // nlohmann skips a byte-order mark by itself; the file format does not allow one.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("byte-order mark before the JSON value");
  auto value = qel::parse_strict_json(text, {settings_unique_member});
  if (!value) return fail(value.error());
  return settings_from_value(*value);
}

std::string settings_to_pretty_json(const Settings& settings) {
  // The `replace` handler puts U+FFFD in place of invalid UTF-8, where the default handler would
  // throw. The `false` leaves non-ASCII text as it is instead of escaping it.
  return to_ordered(settings).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string settings_to_compact_json(const Settings& settings) {
  // An indentation of -1 puts everything on one line without spaces.
  return to_ordered(settings).dump(-1, ' ', false,
                                   nlohmann::ordered_json::error_handler_t::replace);
}

LoadedSettings load_settings(const std::optional<fs::path>& config_dir) {
  LoadedSettings out;
  out.path = (config_dir ? *config_dir : fs::path(".")) / "settings.json";
  const auto log = qel::log::target("qel_lib::settings");

  // A save killed between writing and renaming leaves its temporary file; nothing else removes it.
  if (auto removed = remove_stale_temp_files(out.path); !removed) {
    log->warn("the temporary files of an earlier save could not be removed: {}",
              removed.error().message());
  } else if (*removed > 0) {
    log->info("removed {} temporary file(s) of an interrupted save beside {}", *removed,
              out.path.string());
  }

  auto text = read_file_text(out.path);
  if (!text) {
    if (text.error() == ENOENT || text.error() == ENOTDIR) return out;  // no file: nothing to keep
    // Unreadable is not absent: the first save must not replace what the user had.
    out.file_rejected = true;
    log->error(
        "{} cannot be read ({}); the defaults stand in, and the file is moved aside as {}"
        ".invalid before the first save",
        out.path.string(), os_error_text(text.error()), out.path.filename().string());
    return out;
  }
  // All or nothing: one field of the wrong type rejects the whole file, and out.settings keeps the
  // defaults even for the fields that were valid.
  auto parsed = parse_settings(*text);
  if (parsed) {
    out.settings = std::move(*parsed);
  } else {
    out.file_rejected = true;
  }
  return out;
}

Result<void> write_settings_file(const fs::path& path, std::string_view text) {
  return write_file_atomically(path, text, kNewSettingsFileMode);
}

Result<void> preserve_rejected_settings(const fs::path& path) {
  // Moved, not copied: a file this user cannot read can still be renamed, and the save that
  // follows writes a new one. A linked settings.json keeps its link; the linked file moves.
  auto file = follow_links(path);
  if (!file) return fail(file.error());
  fs::path kept = *file;
  // The suffix is appended to the full name, so settings.json becomes settings.json.invalid in the
  // same folder and the rename stays within one directory.
  kept += ".invalid";
  // The rename replaces an older .invalid file of that name. ENOENT passes because a file that is
  // already gone leaves nothing to keep.
  if (::rename(file->c_str(), kept.c_str()) != 0 && errno != ENOENT) {
    return fail(os_error_text(errno));
  }
  return {};
}

}  // namespace qel::app
