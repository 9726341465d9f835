/*
 * Puts an icon in the system tray through GtkStatusIcon and shows pop-up menus through GtkMenu.
 * Button events on the icon go to on_button, which turns them into TrayEvent values for the icon's
 * listener and keeps a copy of the GDK event for popup_menu to use as its trigger. A chosen menu
 * item goes through menu_chosen to one listener shared by the menus built here. Creating the icon,
 * building a menu and popping one up fail off the main thread.
 */
#include <fmt/format.h>

#include <cmath>
#include <cstring>

#include "gtk_services.hpp"
#include "qel/core/log.hpp"

namespace qel::shell {

namespace {

class GtkMenuHandle final : public Menu {
 public:
  // Holds the menu's one reference (taken with g_object_ref_sink).
  GtkMenuHandle(GObjectPtr<GtkWidget> menu, std::vector<MenuItem> items)
      : menu_(std::move(menu)), items_(std::move(items)) {}
  // Destroying the widget makes GTK drop its own references and tear down the items; menu_
  // releases the handle's reference afterwards, when the members are destroyed.
  ~GtkMenuHandle() override {
    if (menu_) gtk_widget_destroy(menu_.get());
  }
  const std::vector<MenuItem>& items() const override { return items_; }
  GtkWidget* widget() const { return menu_.get(); }

 private:
  GObjectPtr<GtkWidget> menu_;
  std::vector<MenuItem> items_;
};

void free_string(gpointer p) { delete static_cast<std::string*>(p); }

std::optional<MouseButton> button_of(guint button) {
  switch (button) {
    case 1:
      return MouseButton::Left;
    case 2:
      return MouseButton::Middle;
    case 3:
      return MouseButton::Right;
    default:
      return std::nullopt;
  }
}

}  // namespace

GtkTray::~GtkTray() = default;

Result<std::shared_ptr<Menu>> GtkTray::create_menu(std::vector<MenuItem> items) {
  if (!shell_.on_main_thread()) return fail("create_menu must run on the main thread");
  if (auto ok = check_menu_items(items); !ok) return std::unexpected(ok.error());
  GtkWidget* menu = gtk_menu_new();
  GObjectPtr<GtkWidget> owned(GTK_WIDGET(g_object_ref_sink(menu)));
  for (const auto& item : items) {
    GtkWidget* w = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(w, item.enabled);
    // The item widget owns this heap copy of the id and frees it through free_string, so the id
    // stays valid after the items vector is moved away.
    g_object_set_data_full(G_OBJECT(w), "qel-id", new std::string(item.id), free_string);
    g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                       auto* id =
                           static_cast<std::string*>(g_object_get_data(G_OBJECT(mi), "qel-id"));
                       if (id) static_cast<GtkTray*>(self)->menu_chosen(*id);
                     }),
                     this);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  // GTK creates widgets hidden, so without this the pop-up would lack its items; the menu itself
  // stays closed.
  gtk_widget_show_all(menu);
  return std::shared_ptr<Menu>(std::make_shared<GtkMenuHandle>(std::move(owned), std::move(items)));
}

void GtkTray::on_menu_event(std::function<void(const std::string& id)> listener) {
  menu_listener_ = std::move(listener);
}

// The listener is looked up at the moment of choice, so replacing it also affects menus already
// built; with none set the choice is dropped.
void GtkTray::menu_chosen(const std::string& id) {
  if (menu_listener_) menu_listener_(id);
}

Result<void> GtkTray::create_icon(TrayIconOptions options) {
  if (!shell_.on_main_thread()) return fail("create_icon must run on the main thread");
  if (icon_) return fail("the tray icon exists already");
  RgbaImage image = std::move(options.image);
  // GdkPixbuf rejects a zero width or height, so an empty image becomes one transparent pixel.
  if (image.empty()) image = RgbaImage::filled(1, 1, 0, 0, 0, 0);
  const int width = static_cast<int>(image.width());
  const int height = static_cast<int>(image.height());
  // The pixbuf does not copy the bytes, so the vector lives on the heap until the pixbuf's destroy
  // callback deletes it. Without a pixbuf that callback never runs, hence the manual delete below.
  auto* pixels = new std::vector<std::uint8_t>(std::move(image).take_pixels());
  GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(
      pixels->data(), GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4,
      [](guchar*, gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); },
      pixels));
  if (!pixbuf) {
    delete pixels;
    return fail("the tray icon image could not be made");
  }
  icon_.reset(gtk_status_icon_new_from_pixbuf(pixbuf.get()));
  if (!icon_) return fail("the tray icon could not be created");
  GtkStatusIcon* icon = icon_.get();
  gtk_status_icon_set_name(icon, options.id.c_str());
  gtk_status_icon_set_title(icon, options.tooltip.c_str());
  gtk_status_icon_set_tooltip_text(icon, options.tooltip.c_str());
  on_event_ = std::move(options.on_event);
  auto handler = +[](GtkStatusIcon*, GdkEventButton* event, gpointer self) -> gboolean {
    return static_cast<GtkTray*>(self)->on_button(event);
  };
  g_signal_connect(icon, "button-press-event", G_CALLBACK(handler), this);
  g_signal_connect(icon, "button-release-event", G_CALLBACK(handler), this);
  gtk_status_icon_set_visible(icon, TRUE);
  return {};
}

gboolean GtkTray::on_button(GdkEventButton* event) {
  auto button = button_of(event->button);
  if (!button) return FALSE;
  // GTK's event is only valid during the handler, so a copy is kept; storing it before the
  // listener runs lets a popup_menu call from there use this click.
  last_event_.reset(gdk_event_copy(reinterpret_cast<GdkEvent*>(event)));
  TrayEvent out{};
  out.button = *button;
  out.icon_rect = icon_rect().value_or(PhysicalRect{});
  // GDK reports a double click as press, release, press, double press, release, so the listener
  // gets Click Down, Click Up, Click Down, DoubleClick Down, Click Up.
  switch (event->type) {
    case GDK_BUTTON_PRESS:
      out.kind = TrayEvent::Kind::Click;
      out.state = ButtonState::Down;
      break;
    case GDK_BUTTON_RELEASE:
      out.kind = TrayEvent::Kind::Click;
      out.state = ButtonState::Up;
      break;
    case GDK_2BUTTON_PRESS:
      out.kind = TrayEvent::Kind::DoubleClick;
      out.state = ButtonState::Down;
      break;
    default:
      return FALSE;  // triple clicks: the presses themselves were reported
  }
  if (on_event_) on_event_(out);
  return TRUE;  // the shell opens no menu by itself
}

bool GtkTray::is_embedded() const { return icon_ && gtk_status_icon_is_embedded(icon_.get()); }

std::optional<PhysicalRect> GtkTray::icon_rect() const {
  if (!icon_) return std::nullopt;
  GdkScreen* screen = nullptr;
  GdkRectangle area{};
  GtkOrientation orientation{};
  if (!gtk_status_icon_get_geometry(icon_.get(), &screen, &area, &orientation)) return std::nullopt;
  // Clamping comes before the unsigned cast: a width of -1 would otherwise turn into 4294967295.
  return PhysicalRect{{area.x, area.y},
                      {static_cast<std::uint32_t>(std::max(0, area.width)),
                       static_cast<std::uint32_t>(std::max(0, area.height))}};
}

Result<void> GtkTray::popup_menu(const std::shared_ptr<Menu>& menu, const std::string& label,
                                 PhysicalPosition point) {
  if (!shell_.on_main_thread()) return fail("popup_menu must run on the main thread");
  // A null menu also ends up here as a null handle and is refused.
  auto* handle = dynamic_cast<GtkMenuHandle*>(menu.get());
  if (!handle) return fail("not a menu of this shell");
  auto origin = shell_.inner_position(label);
  if (!origin) return std::unexpected(origin.error());
  auto scale = shell_.scale_factor(label).value_or(1.0);
  // Written as a negation so that NaN is caught along with zero and negative scales before the
  // division.
  if (!(scale > 0)) scale = 1.0;
  // Root-window coordinates in GDK's (logical) pixels.
  GdkRectangle rect{static_cast<int>(std::lround((origin->x + point.x) / scale)),
                    static_cast<int>(std::lround((origin->y + point.y) / scale)), 1, 1};
  GdkWindow* root = gdk_get_default_root_window();
  // A pop-up from a timer needs a trigger event: the last click's copy, else a synthetic press.
  GdkEventPtr trigger(last_event_ ? gdk_event_copy(last_event_.get()) : nullptr);
  if (!trigger) {
    trigger.reset(gdk_event_new(GDK_BUTTON_PRESS));
    // Freeing the event releases its window, so it needs a reference of its own.
    trigger->button.window = GDK_WINDOW(g_object_ref(root));
    trigger->button.button = 3;
    trigger->button.time = GDK_CURRENT_TIME;
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    if (seat) gdk_event_set_device(trigger.get(), gdk_seat_get_pointer(seat));
  }
  gtk_menu_popup_at_rect(GTK_MENU(handle->widget()), root, &rect, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, trigger.get());
  return {};
}

}  // namespace qel::shell
