/*
 * Hands the command line to program_main and returns its exit code.
 */
#include "app/core/lifecycle.hpp"

int main(int argc, char** argv) { return qel::app::program_main(argc, argv); }
