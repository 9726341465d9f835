/*
 * Holds either a text or an image in memory, with the outcome the next sets will have. Each
 * successful set replaces the content of the other kind and raises one common count. Every access
 * takes the mutex of the shared state, so each getter returns a consistent copy, though two
 * getters in a row may see different sets.
 */
#include <mutex>

#include "qel/os/fakes/clipboard.hpp"

namespace qel::os {

struct FakeClipboard::State {
  mutable std::mutex mutex;
  Outcome outcome = Outcome::Succeed;
  std::string text;
  std::vector<std::uint8_t> rgba;
  std::uint32_t width_px = 0, height_px = 0;
  int sets = 0;
};

std::shared_ptr<FakeClipboard::State> FakeClipboard::make_state() {
  return std::make_shared<State>();
}

Result<void> FakeClipboard::set_text(std::string_view text) {
  std::lock_guard lock(state_->mutex);
  // Checked before anything changes, so a failed set leaves the earlier content and the count as
  // they were.
  if (state_->outcome == Outcome::Fail) return fail("clipboard is not available");
  state_->text = std::string(text);
  state_->rgba.clear();
  ++state_->sets;
  return {};
}

Result<void> FakeClipboard::set_image(std::span<const std::uint8_t> rgba, std::uint32_t width_px,
                                      std::uint32_t height_px) {
  std::lock_guard lock(state_->mutex);
  if (state_->outcome == Outcome::Fail) return fail("clipboard is not available");
  // Four bytes per pixel: a 2 x 1 image needs exactly 8. Widening the first factor makes the
  // product std::size_t; in 32 bits, 65536 x 65536 would wrap to 0 and match an empty span.
  if (rgba.size() != std::size_t{width_px} * height_px * 4) return fail("image size mismatch");
  state_->rgba.assign(rgba.begin(), rgba.end());
  state_->width_px = width_px;
  state_->height_px = height_px;
  state_->text.clear();
  ++state_->sets;
  return {};
}

void FakeClipboard::set_outcome(Outcome outcome) {
  std::lock_guard lock(state_->mutex);
  state_->outcome = outcome;
}
std::string FakeClipboard::text() const {
  std::lock_guard lock(state_->mutex);
  return state_->text;
}
std::vector<std::uint8_t> FakeClipboard::image_rgba() const {
  std::lock_guard lock(state_->mutex);
  return state_->rgba;
}
std::uint32_t FakeClipboard::image_width_px() const {
  std::lock_guard lock(state_->mutex);
  return state_->width_px;
}
std::uint32_t FakeClipboard::image_height_px() const {
  std::lock_guard lock(state_->mutex);
  return state_->height_px;
}
int FakeClipboard::set_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->sets;
}

}  // namespace qel::os
