/*
 * Records input events in one list and fails chosen calls on request. The test sets up failures,
 * pointer and modifiers on FakeInput, and the injectors it creates act on the same state under the
 * same mutex. Calls from several injectors therefore land in one sequence, and the call counters
 * are common to them. Only the list of held keys belongs to a single injector, and it reaches the
 * shared state when that injector is destroyed.
 */
#include <algorithm>

#include "qel/os/fakes/input.hpp"

namespace qel::os {

struct FakeInput::State {
  mutable std::mutex mutex;
  Failures failures;
  std::vector<Call> calls;
  int injectors = 0;
  int type_calls = 0;
  int wheel_calls = 0;
  PointerPosition pointer;
  std::vector<Key> held_at_drop;
  // Reads still to be reported as held; negative means without end.
  int modifier_holds = 0;
  int modifier_free_first = 0;
  bool modifier_read_fails = false;
  int modifier_reads = 0;
};

std::shared_ptr<FakeInput::State> FakeInput::make_state() { return std::make_shared<State>(); }

namespace {

class FakeInjector final : public InputInjector {
 public:
  explicit FakeInjector(std::shared_ptr<FakeInput::State> state) : state_(std::move(state)) {}

  // Overwrites the list left by an earlier injector, even with an empty one, then records a
  // Dropped call for each key in the order pressed.
  ~FakeInjector() override {
    std::lock_guard lock(state_->mutex);
    state_->held_at_drop = held_;
    for (Key k : held_) {
      state_->calls.push_back({FakeInput::Call::Kind::Dropped, {}, k, KeyAction::Release, 0, 0});
    }
  }

  Result<void> type_text(std::string_view utf8) override;
  Result<void> key(Key key, KeyAction action) override;
  // Counts the read even if it fails, but a failing read uses up neither the free nor the held
  // reads. After hold_modifiers(2, 1) the answers are false, true, true, then false.
  Result<bool> modifiers_held() override {
    std::lock_guard lock(state_->mutex);
    ++state_->modifier_reads;
    if (state_->modifier_read_fails) return fail("keyboard state unreadable");
    if (state_->modifier_free_first > 0) {
      --state_->modifier_free_first;
      return false;
    }
    if (state_->modifier_holds == 0) return false;
    // A negative count is not decremented, so it never reaches zero and the keys stay held.
    if (state_->modifier_holds > 0) --state_->modifier_holds;
    return true;
  }
  Result<PointerPosition> pointer_position() override {
    std::lock_guard lock(state_->mutex);
    if (state_->failures.pointer_read == FakeInput::Outcome::Fail)
      return fail("pointer read failed");
    return state_->pointer;
  }
  Result<void> move_pointer(int x_px, int y_px) override {
    std::lock_guard lock(state_->mutex);
    if (state_->failures.pointer_move == FakeInput::Outcome::Fail)
      return fail("pointer move failed");
    state_->calls.push_back({FakeInput::Call::Kind::Move, {}, {}, {}, x_px, y_px});
    state_->pointer = {x_px, y_px};
    return {};
  }
  Result<void> wheel(int notches) override {
    std::lock_guard lock(state_->mutex);
    // The counter moves on failing calls too, so with index 1 the second call fails and the third
    // succeeds. An index of -1 matches no call.
    if (state_->wheel_calls++ == state_->failures.fail_wheel_call)
      return fail("wheel event failed");
    state_->calls.push_back({FakeInput::Call::Kind::Wheel, {}, {}, {}, notches, 0});
    return {};
  }

 private:
  std::shared_ptr<FakeInput::State> state_;
  std::vector<Key> held_;
};

}  // namespace

Result<void> FakeInjector::type_text(std::string_view utf8) {
  std::lock_guard lock(state_->mutex);
  const int index = state_->type_calls++;
  // Text with a NUL byte is refused whatever the failure settings, and it still uses up a call
  // index.
  if (index == state_->failures.fail_type_call || utf8.find('\0') != std::string_view::npos) {
    return fail("typing failed");
  }
  state_->calls.push_back({FakeInput::Call::Kind::Type, std::string(utf8), {}, {}, 0, 0});
  return {};
}

Result<void> FakeInjector::key(Key key, KeyAction action) {
  std::lock_guard lock(state_->mutex);
  const auto& f = state_->failures;
  // The injected failures return before the call is recorded or held_ changes. A Control release
  // that fails therefore leaves Control in held_, and it shows up again when the injector is
  // dropped.
  if (key == Key::Control && action == KeyAction::Press &&
      f.control_press == FakeInput::Outcome::Fail)
    return fail("key press failed");
  if (key == Key::Control && action == KeyAction::Release &&
      f.control_release == FakeInput::Outcome::Fail)
    return fail("key release failed");
  if (key == Key::V && action == KeyAction::Click && f.v_click == FakeInput::Outcome::Fail)
    return fail("key click failed");
  state_->calls.push_back({FakeInput::Call::Kind::Key, {}, key, action, 0, 0});
  if (action == KeyAction::Press) held_.push_back(key);
  // Removes every entry for the key, so one release ends repeated presses. A click touches held_
  // not at all.
  if (action == KeyAction::Release) std::erase(held_, key);
  return {};
}

Result<std::unique_ptr<InputInjector>> FakeInput::create_injector() {
  std::lock_guard lock(state_->mutex);
  if (state_->failures.create == Outcome::Fail) return fail("no input injection here");
  ++state_->injectors;
  // The injector shares ownership of the state, so it may outlive this object.
  return std::make_unique<FakeInjector>(state_);
}

void FakeInput::set_failures(Failures failures) {
  std::lock_guard lock(state_->mutex);
  state_->failures = failures;
  // Restarting the counters makes the failure indexes count from this call on, not from the first
  // call ever made.
  state_->type_calls = 0;
  state_->wheel_calls = 0;
}
void FakeInput::set_pointer(PointerPosition at) {
  std::lock_guard lock(state_->mutex);
  state_->pointer = at;
}
PointerPosition FakeInput::pointer() const {
  std::lock_guard lock(state_->mutex);
  return state_->pointer;
}
std::vector<FakeInput::Call> FakeInput::calls() const {
  std::lock_guard lock(state_->mutex);
  return state_->calls;
}
int FakeInput::injectors_created() const {
  std::lock_guard lock(state_->mutex);
  return state_->injectors;
}
void FakeInput::hold_modifiers(int reads, int free_first) {
  std::lock_guard lock(state_->mutex);
  state_->modifier_holds = reads;
  state_->modifier_free_first = free_first;
}
void FakeInput::set_modifier_read_fails(bool fails) {
  std::lock_guard lock(state_->mutex);
  state_->modifier_read_fails = fails;
}
int FakeInput::modifier_reads() const {
  std::lock_guard lock(state_->mutex);
  return state_->modifier_reads;
}
std::vector<Key> FakeInput::held_at_drop() const {
  std::lock_guard lock(state_->mutex);
  return state_->held_at_drop;
}

}  // namespace qel::os
