// The account rows of the command table.
#include <array>

#include "app/account/account.hpp"

namespace qel::app {
namespace {

using nlohmann::json;
using qel::shell::Invoke;

// The first row leaves the third slot null and fills the fourth with a handler that returns
// finished text. Its key order therefore survives, whereas a plain nlohmann::json value would sort
// the keys by name.
const std::array<CommandRow, 5> kRows = {{
    {"platform_status", Runs::Task, nullptr,
     [](const Invoke& r) -> Result<std::string> { return platform_status(r.app); }},
    {"platform_sign_in", Runs::Task, [](const Invoke& r) { return platform_sign_in(r.app); }},
    {"platform_sign_in_cancel", Runs::Inline,
     [](const Invoke& r) { return platform_sign_in_cancel(r.app); }},
    {"platform_sign_out", Runs::Task, [](const Invoke& r) { return platform_sign_out(r.app); }},
    {"platform_open_portal", Runs::Inline,
     [](const Invoke& r) { return platform_open_portal(r.app); }},
}};

}  // namespace

// The span views an array of static storage, so callers may keep it.
std::span<const CommandRow> account_command_rows() { return kRows; }

}  // namespace qel::app
