// In-memory clipboard for tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qel/os/clipboard.hpp"

namespace qel::os {

class FakeClipboard final : public Clipboard {
 public:
  enum class Outcome { Succeed, Fail };

  Result<void> set_text(std::string_view text) override;
  Result<void> set_image(std::span<const std::uint8_t> rgba, std::uint32_t width_px,
                         std::uint32_t height_px) override;

  void set_outcome(Outcome outcome);
  std::string text() const;
  std::vector<std::uint8_t> image_rgba() const;
  std::uint32_t image_width_px() const;
  std::uint32_t image_height_px() const;
  // Counts successful sets of text and images together; a refused one does not count.
  int set_count() const;

 private:
  struct State;
  // Calling make_state() here lets State stay incomplete in this header, because only the source
  // file has to know its size to create it.
  std::shared_ptr<State> state_ = make_state();
  static std::shared_ptr<State> make_state();
};

}  // namespace qel::os
