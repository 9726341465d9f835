// Placeholders of the platform commands until the account platform is built: each answers that
// it is not available in this build.
#include "app/account/account.hpp"

#include <array>
#include <string>

namespace qel::app {
namespace {

Result<nlohmann::json> not_yet(const qel::shell::Invoke& request) {
  return fail(request.command + " is not available in this build");
}

const std::array<CommandRow, 5> kRows = {{
    {"platform_status", Runs::Task, not_yet},
    {"platform_sign_in", Runs::Task, not_yet},
    {"platform_sign_in_cancel", Runs::Inline, not_yet},
    {"platform_sign_out", Runs::Task, not_yet},
    {"platform_open_portal", Runs::Inline, not_yet},
}};

}  // namespace

std::span<const CommandRow> account_command_rows() { return kRows; }

}  // namespace qel::app
