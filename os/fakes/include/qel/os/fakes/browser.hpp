// A browser for tests: it records every address it was asked to open (after the same address
// check as the real launcher) and can be made to fail.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qel/os/browser.hpp"

namespace qel::os {

class FakeBrowser final : public BrowserLauncher {
 public:
  FakeBrowser();
  ~FakeBrowser() override;

  Result<void> open(std::string_view url) override;

  // Every later open fails with this text (none: they succeed again).
  void fail_with(std::optional<std::string> text);
  // The addresses opened, in order (refused ones are not listed).
  std::vector<std::string> opened() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qel::os
