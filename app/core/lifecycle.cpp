#include "app/core/lifecycle.hpp"

#include <cstdio>

namespace qel::app {

int program_main(int, char**) {
  std::fprintf(stderr, "qel: the window shell is not built yet\n");
  return 1;
}

}  // namespace qel::app
