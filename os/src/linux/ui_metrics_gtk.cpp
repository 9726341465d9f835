/*
 * Asks GTK for the double-click time in milliseconds, with 400 when no default settings exist.
 */
#include <qel/os/ui_metrics.hpp>

#include <gtk/gtk.h>

namespace qel::os {

int double_click_time_ms() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return 400;
  gint time_ms = 400;
  g_object_get(settings, "gtk-double-click-time", &time_ms, nullptr);
  return time_ms;
}

}  // namespace qel::os
