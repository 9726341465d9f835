/*
 * Forwards each Actions call to the free function of the subsystem that does the work.
 */
#include "app/capture/capture.hpp"
#include "app/core/services.hpp"
#include "app/dictation/dictation.hpp"

namespace qel::app {
namespace {

class ProgramActions final : public Actions {
 public:
  void start_capture(const AppHandle& app, CaptureMode mode) override {
    // Qualified because the member of the same name hides the free function here.
    qel::app::start_capture(app, mode);
  }
  void toggle_dictation(const AppHandle& app, Typing typing) override {
    qel::app::toggle_dictation(app, typing);
  }
};

}  // namespace

std::shared_ptr<Actions> make_actions() { return std::make_shared<ProgramActions>(); }

}  // namespace qel::app
