// Synthetic keyboard and pointer input into whatever window has the focus or the pointer.
#pragma once

#include <qel/core/error.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qel::os {

enum class Key { Control, Shift, Alt, V, Tab, Return };
enum class KeyAction { Press, Release, Click };

// One injector per operation. It remembers the keys it pressed and has not released and
// releases them when it is destroyed, so no key stays held whatever fails in between.
class InputInjector {
 public:
  virtual ~InputInjector() = default;

  // Types `utf8` as one batch: each character as a keystroke of its own, a tab as Tab and a
  // line feed as Return. A NUL character fails the whole call before anything is sent.
  virtual Result<void> type_text(std::string_view utf8) = 0;

  virtual Result<void> key(Key key, KeyAction action) = 0;

  // Absolute pointer position in screen pixels.
  virtual Result<void> move_pointer(int x_px, int y_px) = 0;

  // Wheel notches: negative scrolls up (button 4), positive down (button 5).
  virtual Result<void> wheel(int notches) = 0;
};

class InputService {
 public:
  virtual ~InputService() = default;
  virtual Result<std::unique_ptr<InputInjector>> create_injector() = 0;
};

// XTest on a private connection to $DISPLAY per injector.
std::shared_ptr<InputService> make_xtest_input();

// Records what it is asked to do; each failure can be switched on for tests.
class FakeInput final : public InputService {
 public:
  struct Call {
    enum class Kind { Type, Key, Move, Wheel, Dropped } kind;
    std::string text;   // Type
    Key key{};          // Key
    KeyAction action{};  // Key
    int a = 0, b = 0;   // Move x/y, Wheel notches
  };
  enum class Outcome { Succeed, Fail };
  struct Failures {
    Outcome create = Outcome::Succeed;
    int fail_type_call = -1;  // 0-based index of the type_text call that fails; -1 none
    Outcome control_press = Outcome::Succeed;
    Outcome control_release = Outcome::Succeed;
    Outcome v_click = Outcome::Succeed;
  };

  Result<std::unique_ptr<InputInjector>> create_injector() override;

  void set_failures(Failures failures);
  std::vector<Call> calls() const;
  int injectors_created() const;
  // Keys still held when the last injector was dropped, before it released them.
  std::vector<Key> held_at_drop() const;

  struct State;  // shared with the injectors it creates

 private:
  std::shared_ptr<State> state_ = make_state();
  static std::shared_ptr<State> make_state();
};

}  // namespace qel::os
