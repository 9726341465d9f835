#include "qel/shell/invoke.hpp"
#include "app/core/subsystems.hpp"

#include <mutex>

namespace qel::app {
namespace {

class RealActions final : public Actions {
 public:
  void start_capture(const AppHandle& app, CaptureMode mode) override {
    qel::app::start_capture(app, mode);
  }
  void toggle_dictation(const AppHandle& app, Typing typing) override {
    qel::app::toggle_dictation(app, typing);
  }
};

std::mutex g_actions_mutex;
std::shared_ptr<Actions> g_actions;

Result<double> number_field(const nlohmann::json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end()) return fail(std::string("missing field `") + key + "`");
  if (!it->is_number()) {
    return fail("invalid type: " + qel::shell::describe_json(*it) + ", expected f64");
  }
  return it->get<double>();
}

}  // namespace

Actions& actions() {
  static RealActions real;
  std::shared_ptr<Actions> current;
  {
    std::lock_guard lock(g_actions_mutex);
    current = g_actions;
  }
  // The replacement outlives every call in tests: set_actions(nullptr) happens after the run.
  return current ? *current : real;
}

void set_actions(std::shared_ptr<Actions> replacement) {
  std::lock_guard lock(g_actions_mutex);
  g_actions.swap(replacement);
}

Result<RectPayload> rect_from_value(const nlohmann::json& v) {
  if (!v.is_object()) return fail("invalid type: " + qel::shell::describe_json(v) + ", expected struct RectPayload");
  RectPayload r;
  auto x = number_field(v, "x");
  if (!x) return fail(x.error());
  auto y = number_field(v, "y");
  if (!y) return fail(y.error());
  auto w = number_field(v, "w");
  if (!w) return fail(w.error());
  auto h = number_field(v, "h");
  if (!h) return fail(h.error());
  r.x = *x;
  r.y = *y;
  r.w = *w;
  r.h = *h;
  return r;
}

}  // namespace qel::app
