// Start-up, run loop and shutdown.
#pragma once

namespace qel::app {

int program_main(int argc, char** argv);

}  // namespace qel::app
