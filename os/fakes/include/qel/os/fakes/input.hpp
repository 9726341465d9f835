// Synthetic input that records what it is asked to do, for tests.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "qel/os/input.hpp"

namespace qel::os {

// Records what it is asked to do; each failure can be switched on for tests.
class FakeInput final : public InputService {
 public:
  struct Call {
    enum class Kind { Type, Key, Move, Wheel, Dropped } kind;
    std::string text;    // Type
    Key key{};           // Key
    KeyAction action{};  // Key
    int a = 0, b = 0;    // Move x/y, Wheel notches
  };
  enum class Outcome { Succeed, Fail };
  struct Failures {
    Outcome create = Outcome::Succeed;
    int fail_type_call = -1;  // 0-based index of the type_text call that fails; -1 none
    Outcome control_press = Outcome::Succeed;
    Outcome control_release = Outcome::Succeed;
    Outcome v_click = Outcome::Succeed;
    Outcome pointer_read = Outcome::Succeed;
    Outcome pointer_move = Outcome::Succeed;
    int fail_wheel_call = -1;  // 0-based index of the wheel call that fails; -1 none
  };

  Result<std::unique_ptr<InputInjector>> create_injector() override;

  void set_failures(Failures failures);
  // The pointer starts at (0, 0); move_pointer moves it.
  void set_pointer(PointerPosition at);
  PointerPosition pointer() const;
  std::vector<Call> calls() const;
  int injectors_created() const;
  // The user's modifiers as the injectors read them: free for the next `free_first` reads, then
  // held for `reads` reads (a negative count holds them for good), then free again.
  void hold_modifiers(int reads, int free_first = 0);
  void set_modifier_read_fails(bool fails);
  int modifier_reads() const;
  // Keys still held when the last injector was dropped, before it released them.
  std::vector<Key> held_at_drop() const;

  struct State;  // shared with the injectors it creates

 private:
  std::shared_ptr<State> state_ = make_state();
  static std::shared_ptr<State> make_state();
};

}  // namespace qel::os
