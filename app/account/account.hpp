// The account platform: the platform commands' rows of the command table.
#pragma once

#include "app/core/commands.hpp"

#include <span>

namespace qel::app {

// platform_status, platform_sign_in, platform_sign_in_cancel, platform_sign_out,
// platform_open_portal, in that order.
std::span<const CommandRow> account_command_rows();

}  // namespace qel::app
