/*
 * Parses accelerator text such as "Ctrl+Shift+A" into modifiers and one key, and writes a shortcut
 * back as text. The parser splits at plus signs, trims each part, and tries it first as a modifier
 * and then as a key. Key names are folded to lower case and translated through fixed rules and two
 * tables. The first bad part ends parsing with an error that quotes the input.
 */
#include "qel/shell/shortcuts.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <optional>
#include <string>
#include <utility>

namespace qel::shell {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: tolower is undefined for negative values other than EOF,
  // which a plain char can hold.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Expects lower-case input. The "cmdorctrl" family means Control here, while plain "cmd" means
// Super.
std::optional<Modifier> modifier_of(std::string_view lowered) {
  if (lowered == "alt" || lowered == "option") return Modifier::Alt;
  if (lowered == "ctrl" || lowered == "control" || lowered == "cmdorctrl" ||
      lowered == "cmdorcontrol" || lowered == "commandorctrl" || lowered == "commandorcontrol") {
    return Modifier::Control;
  }
  if (lowered == "shift") return Modifier::Shift;
  if (lowered == "super" || lowered == "cmd" || lowered == "command") return Modifier::Super;
  return std::nullopt;
}

// Key names, lowered, to X keysym names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 52> kNamedKeys{{
    {"tab", "Tab"},
    {"end", "End"},
    {"esc", "Escape"},
    {"escape", "Escape"},
    {"up", "Up"},
    {"arrowup", "Up"},
    {"down", "Down"},
    {"arrowdown", "Down"},
    {"left", "Left"},
    {"arrowleft", "Left"},
    {"right", "Right"},
    {"arrowright", "Right"},
    {"home", "Home"},
    {"pagedown", "Page_Down"},
    {"pageup", "Page_Up"},
    {"enter", "Return"},
    {"return", "Return"},
    {"space", "space"},
    {"backspace", "BackSpace"},
    {"delete", "Delete"},
    {"insert", "Insert"},
    {"capslock", "Caps_Lock"},
    {"numlock", "Num_Lock"},
    {"scrolllock", "Scroll_Lock"},
    {"printscreen", "Print"},
    {"pause", "Pause"},
    {"numadd", "KP_Add"},
    {"numpadadd", "KP_Add"},
    {"numsubtract", "KP_Subtract"},
    {"numpadsubtract", "KP_Subtract"},
    {"nummultiply", "KP_Multiply"},
    {"numpadmultiply", "KP_Multiply"},
    {"numdivide", "KP_Divide"},
    {"numpaddivide", "KP_Divide"},
    {"numdecimal", "KP_Decimal"},
    {"numpaddecimal", "KP_Decimal"},
    {"numenter", "KP_Enter"},
    {"numpadenter", "KP_Enter"},
    {"mediaplaypause", "XF86AudioPlay"},
    {"mediaplay", "XF86AudioPlay"},
    {"mediapause", "XF86AudioPause"},
    {"mediastop", "XF86AudioStop"},
    {"mediatracknext", "XF86AudioNext"},
    {"mediatrackprevious", "XF86AudioPrev"},
    {"audiovolumeup", "XF86AudioRaiseVolume"},
    {"volumeup", "XF86AudioRaiseVolume"},
    {"audiovolumedown", "XF86AudioLowerVolume"},
    {"volumedown", "XF86AudioLowerVolume"},
    {"audiovolumemute", "XF86AudioMute"},
    {"volumemute", "XF86AudioMute"},
    {"contextmenu", "Menu"},
    {"help", "Help"},
}};

// Covers single characters. There is no entry for '+', because the parser uses it as the
// separator.
constexpr std::array<std::pair<char, std::string_view>, 11> kPunctuation{{
    {'`', "grave"},
    {'\\', "backslash"},
    {'[', "bracketleft"},
    {']', "bracketright"},
    {'\'', "apostrophe"},
    {',', "comma"},
    {'-', "minus"},
    {'.', "period"},
    {'/', "slash"},
    {';', "semicolon"},
    {'=', "equal"},
}};

// Takes a trimmed part and returns its key name, or nullopt if it is unknown. The forms are tried
// from the most specific shape to the general table, so the order of the tests matters.
std::optional<std::string> key_of(std::string_view part) {
  const std::string l = lower(part);
  if (part.size() == 1) {
    char c = part[0];
    if (std::isalpha(static_cast<unsigned char>(c))) {
      // Letters come out in upper case however they were typed, so "a" and "A" give the same key.
      // Shift has to be written as a modifier.
      return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
    }
    if (std::isdigit(static_cast<unsigned char>(c))) return std::string(1, c);
    for (auto [ch, name] : kPunctuation) {
      if (ch == c) return std::string(name);
    }
    return std::nullopt;
  }
  // "KeyA" and "Digit5", the code names of the web's key events.
  if (l.size() == 4 && l.starts_with("key") && std::isalpha(static_cast<unsigned char>(l[3]))) {
    return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(l[3]))));
  }
  if (l.size() == 6 && l.starts_with("digit") && std::isdigit(static_cast<unsigned char>(l[5]))) {
    return std::string(1, l[5]);
  }
  // Two or three characters starting with 'f' are taken as a function key and nothing else. "f5"
  // gives F5 and "f24" gives F24, while "f0", "f05" and "f25" are unknown.
  if (l.size() >= 2 && l[0] == 'f' && l.size() <= 3) {
    int n = 0;
    for (std::size_t i = 1; i < l.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(l[i]))) return std::nullopt;
      n = n * 10 + (l[i] - '0');
    }
    if (n >= 1 && n <= 24 && l[1] != '0') return fmt::format("F{}", n);
    return std::nullopt;
  }
  // Numeric pad digits: "Num0", "Numpad0".
  for (std::string_view prefix : {"numpad", "num"}) {
    // The exact length keeps longer names such as "numadd" out of this branch, leaving them to the
    // table. "numpad7" and "num7" both give KP_7.
    if (l.size() == prefix.size() + 1 && l.starts_with(prefix) &&
        std::isdigit(static_cast<unsigned char>(l.back()))) {
      return fmt::format("KP_{}", l.back());
    }
  }
  for (auto [name, keysym] : kNamedKeys) {
    if (name == l) return std::string(keysym);
  }
  return std::nullopt;
}

}  // namespace

// Modifiers appear in a fixed order, so "shift+ctrl+a" reads "Ctrl+Shift+A". The key is written by
// its stored name, which parse_accelerator may not accept: "pagedown" is stored as Page_Down, and
// that spelling is unknown to it.
std::string Shortcut::text() const {
  std::string out;
  if (has(modifiers, Modifier::Control)) out += "Ctrl+";
  if (has(modifiers, Modifier::Alt)) out += "Alt+";
  if (has(modifiers, Modifier::Shift)) out += "Shift+";
  if (has(modifiers, Modifier::Super)) out += "Super+";
  return out + key;
}

Result<Shortcut> parse_accelerator(std::string_view text) {
  Shortcut shortcut;
  bool have_key = false;
  std::string_view rest = text;
  for (;;) {
    auto plus = rest.find('+');
    std::string_view part = trim(rest.substr(0, plus));
    // Catches empty text, "Ctrl+", "+A" and "Ctrl++", since splitting at a plus leaves an empty
    // part in each of them.
    if (part.empty()) {
      return fail(fmt::format("invalid accelerator \"{}\": empty part", text));
    }
    // The key must come last, so "A+Ctrl" and "A+B" both fail here.
    if (have_key) {
      return fail(fmt::format("invalid accelerator \"{}\": \"{}\" after the key", text, part));
    }
    if (auto mod = modifier_of(lower(part))) {
      // Modifiers are combined as bits, so naming one twice changes nothing.
      shortcut.modifiers = shortcut.modifiers | *mod;
    } else if (auto key = key_of(part)) {
      shortcut.key = *key;
      have_key = true;
    } else {
      return fail(fmt::format("invalid accelerator \"{}\": unknown key \"{}\"", text, part));
    }
    if (plus == std::string_view::npos) break;
    rest = rest.substr(plus + 1);
  }
  // Reached by text made of modifiers alone, such as "Ctrl+Shift".
  if (!have_key) return fail(fmt::format("invalid accelerator \"{}\": no key", text));
  return shortcut;
}

}  // namespace qel::shell
