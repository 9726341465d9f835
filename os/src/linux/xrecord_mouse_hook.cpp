// XRecord: a control connection creates and ends the context, a data connection blocks in
// XRecordEnableContext and receives every pointer event of the server on the calling thread.
#include <X11/Xlib.h>
#include <X11/Xproto.h>
#include <X11/extensions/record.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <qel/os/mouse_hook.hpp>

#include "x11_error_trap.hpp"

namespace qel::os {

int xlib_threads_anchor();

namespace {

struct DisplayClose {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayClose>;

Error hook_error(std::string_view what, int code) {
  return Error("HookError { hook: \"XRecord\", step: \"" + std::string(what) +
               "\", code: " + std::to_string(code) + " }");
}

MouseButton button_of(unsigned detail) {
  switch (detail) {
    case 1:
      return MouseButton::Left;
    case 2:
      return MouseButton::Middle;
    case 3:
      return MouseButton::Right;
    default:
      return MouseButton::Other;
  }
}

struct Closure {
  MouseCallback* callback;
};

// Runs inside XRecordEnableContext on the thread that called run(), so a slow callback holds up
// the events after it.
void on_record(XPointer closure, XRecordInterceptData* data) {
  auto* c = reinterpret_cast<Closure*>(closure);
  // data_len counts 4-byte units, so a 32-byte xEvent needs at least 8. The notices that mark the
  // start and end of the recording have another category and carry no event.
  if (data->category == XRecordFromServer && data->data_len * 4 >= sizeof(xEvent)) {
    xEvent ev;
    std::memcpy(&ev, data->data, sizeof ev);
    // The top bit marks events made by SendEvent; without the mask such a press would match none
    // of the types below.
    const unsigned type = ev.u.u.type & 0x7F;
    const unsigned detail = ev.u.u.detail;
    MouseEvent out;
    bool deliver = true;
    if (type == MotionNotify) {
      out.kind = MouseEvent::Kind::Move;
      out.x_px = ev.u.keyButtonPointer.rootX;
      out.y_px = ev.u.keyButtonPointer.rootY;
    } else if ((type == ButtonPress || type == ButtonRelease) && detail >= 4 && detail <= 7) {
      // A wheel notch is a press and a release of buttons 4 to 7; report it once, as a turn.
      deliver = type == ButtonPress;
      out.kind = MouseEvent::Kind::Wheel;
      out.wheel_axis = detail <= 5 ? WheelAxis::Vertical : WheelAxis::Horizontal;
      // Buttons 4 and 5 are the vertical axis, 6 and 7 the horizontal one: button 5 gives a
      // vertical +1, button 6 a horizontal -1.
      out.wheel_notches = (detail == 4 || detail == 6) ? -1 : 1;
    } else if (type == ButtonPress || type == ButtonRelease) {
      out.kind = type == ButtonPress ? MouseEvent::Kind::Press : MouseEvent::Kind::Release;
      out.button = button_of(detail);
    } else {
      deliver = false;
    }
    if (deliver) (*c->callback)(out);
  }
  // The library hands over ownership of data with each call, so skipped records are freed too.
  XRecordFreeData(data);
}

class XRecordMouseHook final : public MouseHook {
 public:
  Result<void> run(MouseCallback callback) override {
    (void)xlib_threads_anchor();
    DisplayPtr control(XOpenDisplay(nullptr));
    DisplayPtr data(XOpenDisplay(nullptr));
    if (!control || !data) return fail(hook_error("open display", 0));
    // Declared after the connections: each trap goes before its connection closes.
    x11::ErrorTrap control_trap(control.get());
    x11::ErrorTrap data_trap(data.get());
    int major = 0, minor = 0;
    if (!XRecordQueryVersion(control.get(), &major, &minor)) {
      return fail(hook_error("query version", 0));
    }
    XRecordRange* range = XRecordAllocRange();
    if (range == nullptr) return fail(hook_error("alloc range", 0));
    // ButtonPress, ButtonRelease and MotionNotify are the consecutive codes 4 to 6, so one range
    // covers all three.
    range->device_events.first = ButtonPress;
    range->device_events.last = MotionNotify;
    XRecordClientSpec clients = XRecordAllClients;
    XRecordContext context = XRecordCreateContext(control.get(), 0, &clients, 1, &range, 1);
    XFree(range);
    if (context == 0) return fail(hook_error("create context", 0));
    // The data connection is separate, so the server must have created the context before that
    // connection names it.
    XSync(control.get(), False);
    {
      std::lock_guard lock(mutex_);
      // A stop() that came before this point is honoured here. stopped_ is not reset, so a stopped
      // hook stays stopped.
      if (stopped_) {
        XRecordFreeContext(control.get(), context);
        return {};
      }
      control_ = control.get();
      context_ = context;
    }
    Closure closure{&callback};
    // Blocks until the context is disabled, so the closure and callback on this stack outlive
    // their use.
    const Status ok =
        XRecordEnableContext(data.get(), context, on_record, reinterpret_cast<XPointer>(&closure));
    {
      std::lock_guard lock(mutex_);
      // Cleared before the context is freed, so that a late stop() does not touch a dead context
      // or a closed connection.
      control_ = nullptr;
      context_ = 0;
    }
    XRecordFreeContext(control.get(), context);
    XSync(control.get(), False);
    if (!ok) return fail(hook_error("enable context", static_cast<int>(ok)));
    return {};
  }

  void stop() override {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    if (control_ != nullptr && context_ != 0) {
      XRecordDisableContext(control_, context_);
      // The disable request is only queued until flushed, and run() is blocked on the other
      // connection meanwhile.
      XFlush(control_);
    }
  }

 private:
  std::mutex mutex_;  // guards control_, context_ and stopped_ between run() and stop()
  Display* control_ = nullptr;
  XRecordContext context_ = 0;
  bool stopped_ = false;
};

}  // namespace

std::unique_ptr<MouseHook> make_mouse_hook() { return std::make_unique<XRecordMouseHook>(); }

}  // namespace qel::os
