// Owners for the C handles of GLib, GObject, GDK, cairo, WebKit and libsoup used by the GTK
// backend: each handle is released by exactly one owner, also on early returns. Owned<T, Release>
// serves any other C handle (Xlib's, where X11 headers are included).
#pragma once

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <memory>

namespace qel::shell {

// Calls `Release` on a non-null handle.
template <auto Release>
struct ReleaseWith {
  template <class T>
  void operator()(T* handle) const noexcept {
    if (handle) Release(handle);
  }
};

template <class T, auto Release>
using Owned = std::unique_ptr<T, ReleaseWith<Release>>;

template <class T>
using GObjectPtr = Owned<T, g_object_unref>;
using GCharPtr = Owned<gchar, g_free>;
using GErrorPtr = Owned<GError, g_error_free>;
using GBytesPtr = Owned<GBytes, g_bytes_unref>;
using GdkEventPtr = Owned<GdkEvent, gdk_event_free>;
using CairoSurfacePtr = Owned<cairo_surface_t, cairo_surface_destroy>;
using WebKitUserScriptPtr = Owned<WebKitUserScript, webkit_user_script_unref>;
using SoupMessageHeadersPtr = Owned<SoupMessageHeaders, soup_message_headers_unref>;

}  // namespace qel::shell
