// The GTK backend's tray icon (GtkStatusIcon, XEmbed) and global shortcuts (XGrabKey on the
// root window). Main thread only unless stated.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "gobject_ptr.hpp"
#include "qel/shell/shell.hpp"

namespace qel::shell {

class GtkTray final : public TrayService {
 public:
  explicit GtkTray(Shell& shell) : shell_(shell) {}
  ~GtkTray() override;

  Result<std::shared_ptr<Menu>> create_menu(std::vector<MenuItem> items) override;
  void on_menu_event(std::function<void(const std::string& id)> listener) override;
  Result<void> create_icon(TrayIconOptions options) override;
  bool is_embedded() const override;
  std::optional<PhysicalRect> icon_rect() const override;
  Result<void> popup_menu(const std::shared_ptr<Menu>& menu, const std::string& label,
                          PhysicalPosition point) override;

  void menu_chosen(const std::string& id);
  gboolean on_button(GdkEventButton* event);

 private:
  Shell& shell_;
  GObjectPtr<GtkStatusIcon> icon_;
  std::function<void(const TrayEvent&)> on_event_;
  std::function<void(const std::string&)> menu_listener_;
  GdkEventPtr last_event_;  // copy of the last click: the trigger of a delayed pop-up
};

class X11Shortcuts final : public GlobalShortcuts {
 public:
  explicit X11Shortcuts(Shell& shell) : shell_(shell) {}
  ~X11Shortcuts() override;

  Result<void> register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) override;
  Result<void> unregister_all() override;
  void shutdown();

  // An X event of the root window (an XEvent: this header stays free of Xlib's macros).
  GdkFilterReturn filter(GdkXEvent* xevent);
  // A key event of X `keycode` with modifier `state` that reached one of this program's windows
  // (one holding the keyboard gets the combinations too); true when it was a combination's.
  bool on_key(unsigned int keycode, unsigned int state, bool press);
  // A window let the keyboard go: releases of keys pressed meanwhile go to another program.
  void forget_held();

 private:
  struct Binding {
    Shortcut shortcut;
    std::uint8_t keycode = 0;  // an X KeyCode
    unsigned int mask = 0;
    ShortcutHandler handler;
    bool down = false;
  };
  Result<void> register_on_main(const Shortcut& shortcut, ShortcutHandler handler);
  Result<void> unregister_all_on_main();
  template <class F>
  Result<void> on_main(F&& work);

  Shell& shell_;
  bool filter_installed_ = false;
  std::vector<std::unique_ptr<Binding>> bindings_;
};

}  // namespace qel::shell
