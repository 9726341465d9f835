// Placeholders of the dictation toggle and commands until dictation is built: the commands take
// their arguments as the real ones will, then answer that they are not available in this build.
#include "app/dictation/dictation.hpp"

#include <array>
#include <string>

namespace qel::app {
namespace {

using nlohmann::json;
using qel::shell::Invoke;
using qel::shell::take_string;

std::unexpected<Error> not_yet(std::string_view what) {
  return fail(std::string(what) + " is not available in this build");
}

Result<json> plain_not_yet(const Invoke& r) { return not_yet(r.command); }

template <const char* Key>
Result<json> string_then_not_yet(const Invoke& r) {
  auto value = take_string(r, Key);
  if (!value) return fail(value.error());
  return not_yet(r.command);
}

constexpr char kText[] = "text";
constexpr char kKey[] = "key";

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
    {"dictate_cancel", Runs::Task, plain_not_yet},
    {"dictation_available", Runs::Inline, plain_not_yet},
    {"dictation_result_get", Runs::Inline, plain_not_yet},
    {"dictation_result_copy", Runs::Task, string_then_not_yet<kText>},
    {"voice_key_save", Runs::Inline, string_then_not_yet<kKey>},
    {"voice_key_clear", Runs::Inline, plain_not_yet},
}};

}  // namespace

void toggle_dictation(const AppHandle&, Typing) {}

std::span<const CommandRow> dictation_command_rows() { return kRows; }

}  // namespace qel::app
