// GtkClipboard may only be touched by the thread that runs the GTK main loop; callers sit on
// worker threads, so each request is handed to the main context and awaited.
#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <qel/os/clipboard.hpp>

namespace qel::os {
namespace {

// Bounds the wait of a calling thread when the main loop is stuck or not running.
constexpr auto kMainThreadWait = std::chrono::seconds(10);

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};

// Shared by the waiting caller and the main loop, and freed by whichever lets go last. `mutex`
// guards `done` and `result`.
struct Job {
  std::function<Result<void>()> work;
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  Result<void> result;
};

// The work runs before the lock is taken; result and flag are then set together, so a waiter that
// sees `done` also sees the result.
gboolean run_job(gpointer data) {
  auto* job = static_cast<std::shared_ptr<Job>*>(data);
  Result<void> r = (*job)->work();
  {
    std::lock_guard lock((*job)->mutex);
    (*job)->result = std::move(r);
    (*job)->done = true;
  }
  (*job)->done_cv.notify_all();
  // Makes the source run once; GLib then calls free_job(), which drops the main loop's share of
  // the job.
  return G_SOURCE_REMOVE;
}

void free_job(gpointer data) { delete static_cast<std::shared_ptr<Job>*>(data); }

Result<void> on_main_thread(std::function<Result<void>()> work) {
  GMainContext* ctx = g_main_context_default();
  // The owner must run the work itself: if it waited here, nobody would be left to run the job.
  if (g_main_context_is_owner(ctx)) return work();
  auto job = std::make_shared<Job>();
  job->work = std::move(work);
  g_main_context_invoke_full(ctx, G_PRIORITY_DEFAULT, run_job, new std::shared_ptr<Job>(job),
                             free_job);
  std::unique_lock lock(job->mutex);
  // The condition is tested before sleeping, so a job that has already finished is not missed.
  // After a timeout the job stays queued and may still run, so `work` must own all it uses and a
  // failure here does not prove that the clipboard is unchanged.
  if (!job->done_cv.wait_for(lock, kMainThreadWait, [&] { return job->done; })) {
    return fail("the main loop did not take the clipboard request");
  }
  return std::move(job->result);
}

GtkClipboard* clipboard_or_null() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return nullptr;
  return gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
}

class GtkClipboardImpl final : public Clipboard {
 public:
  Result<void> set_text(std::string_view text) override {
    std::string copy(text);
    // The lambda owns the text, as the caller's view may be gone when a late job runs.
    return on_main_thread([copy = std::move(copy)]() -> Result<void> {
      GtkClipboard* cb = clipboard_or_null();
      if (cb == nullptr) return fail("no display for the clipboard");
      gtk_clipboard_set_text(cb, copy.c_str(), static_cast<gint>(copy.size()));
      // Null with a count of 0 marks all formats as storable, which lets gtk_clipboard_store()
      // hand the content on at exit.
      gtk_clipboard_set_can_store(cb, nullptr, 0);
      return {};
    });
  }

  Result<void> set_image(std::span<const std::uint8_t> rgba, std::uint32_t width_px,
                         std::uint32_t height_px) override {
    // Keeps the int casts and the row length below in range. The area limit is 2^28 pixels, 1 GiB
    // of data: 32768 x 8192 just passes, one more row fails.
    if (width_px == 0 || height_px == 0 || width_px > (1u << 15) || height_px > (1u << 20) ||
        std::size_t{width_px} * height_px > (std::size_t{1} << 28)) {
      return fail("image size not supported");
    }
    // The pixbuf reads by width and height alone, so a shorter buffer would be read past its end.
    // A 2 x 2 image needs 16 bytes.
    if (rgba.size() != std::size_t{width_px} * height_px * 4) {
      return fail("image buffer does not match its size");
    }
    // Copies the pixels, so the caller's span need not outlive the call. The pixbuf takes its own
    // reference, which is why this one can be dropped right after.
    GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
    std::unique_ptr<GdkPixbuf, GObjectUnref> pixbuf(
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(width_px),
                                  static_cast<int>(height_px), static_cast<int>(width_px * 4)));
    g_bytes_unref(bytes);
    if (!pixbuf) return fail("could not build the image");
    // std::function needs a copyable callable, which a lambda holding a unique_ptr is not.
    auto shared = std::shared_ptr<GdkPixbuf>(pixbuf.release(), GObjectUnref{});
    return on_main_thread([shared]() -> Result<void> {
      GtkClipboard* cb = clipboard_or_null();
      if (cb == nullptr) return fail("no display for the clipboard");
      gtk_clipboard_set_image(cb, shared.get());
      gtk_clipboard_set_can_store(cb, nullptr, 0);
      return {};
    });
  }
};

}  // namespace

std::shared_ptr<Clipboard> make_clipboard() { return std::make_shared<GtkClipboardImpl>(); }

void store_clipboard_for_exit() {
  // Uses GTK directly instead of going through on_main_thread(), hence the main-thread rule.
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !gdk_display_supports_clipboard_persistence(display)) return;
  if (GtkClipboard* cb = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD)) {
    gtk_clipboard_store(cb);
  }
}

}  // namespace qel::os
