// The GTK 3 + WebKitGTK 4.1 backend: windows with web views, the qel://app asset scheme, the
// page bridge, events to pages, the event loop, tray icon and global shortcuts (X11).
#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "gobject_ptr.hpp"
#include "gtk_services.hpp"
#include "qel/core/log.hpp"
#include "qel/shell/assets.hpp"
#include "qel/shell/gtk.hpp"
#include "qel/shell/page_bridge.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/extensions/Xrandr.h>
#include <gdk/gdkx.h>

namespace qel::shell {

namespace {

auto logger() { return log::target("qel_lib::shell"); }

// The scheme name registered with WebKit in init; kOrigin starts with it, so the two have to
// change together or pages would ask for a scheme that has no handler.
constexpr std::string_view kScheme = "qel";
constexpr std::string_view kOrigin = "qel://app";
// Upper bound of PageWindow::held, counted per window over all event names together. At 256
// waiting events the oldest goes first, whichever event it belongs to, so a page that does not
// listen cannot make the queue grow without end.
constexpr std::size_t kMaxHeldEvents = 256;

#ifndef QEL_SHELL_DEVTOOLS
// Development tools are off unless the build defines this as non-zero. The switch reaches the
// inspector, console output and the web view's context menu.
#define QEL_SHELL_DEVTOOLS 0
#endif
constexpr bool kDevTools = QEL_SHELL_DEVTOOLS != 0;

// Sixteen random bytes as base64, which gives 24 characters. Each call of the device yields a
// wider number, of which the cast keeps the low eight bits. serve asks for a new value on each
// asset request, so no two responses are meant to share a nonce.
std::string random_nonce() {
  std::random_device rd;
  std::array<std::uint8_t, 16> raw{};
  for (auto& b : raw) b = static_cast<std::uint8_t>(rd());
  GCharPtr b64(g_base64_encode(raw.data(), raw.size()));
  return b64.get();
}

bool is_own_uri(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  // kOrigin is a string_view, which has no operator+ with a literal, hence the temporary string.
  return u == kOrigin || u.starts_with(std::string(kOrigin) + "/");
}

// The path part of "qel://app/<path>?query#fragment", still percent-encoded; none when the URI
// is not on the app origin.
std::optional<std::string> request_path(const char* uri) {
  if (!uri) return std::nullopt;
  std::string_view u(uri);
  if (!u.starts_with(kOrigin)) return std::nullopt;
  u.remove_prefix(kOrigin.size());
  if (!u.empty() && u.front() != '/' && u.front() != '?' && u.front() != '#') return std::nullopt;
  auto end = u.find_first_of("?#");
  // When there is neither "?" nor "#", end is npos and substr takes the whole remainder.
  return std::string(u.substr(0, end));
}

}  // namespace

// Ties one GTK main loop to a set of labelled windows, each a GtkWindow holding one web view.
// Pages load over the custom scheme through serve, call in through on_script_message, and are
// answered by scripts run in evaluate. Window state is touched on the main thread only; other
// threads go through post, which queues a task for the loop, or read the labels under their mutex.
// The order is init, then run, which creates the configured windows, loops, and detaches what is
// left.
class GtkShell final : public Shell {
 public:
  // The record of one window. Signal handlers keep its raw address as their data, so it must stay
  // where it is while they are connected: it lives behind a unique_ptr, and detach disconnects the
  // handlers before it is freed.
  struct PageWindow {
    std::string label;
    WindowOptions options;
    GtkWidget* window = nullptr;  // owned by GTK (destroyed explicitly)
    // A child of the window's container, so it is destroyed together with the window and is not
    // released separately. It is null after detach, which evaluate checks.
    WebKitWebView* view = nullptr;
    // Counts for the current document only: raised by the page's listen call, lowered by unlisten,
    // and cleared when a new document is committed. An event without an entry is held instead of
    // sent.
    std::map<std::string, int, std::less<>> subscriptions;  // event -> listener count
    std::deque<std::pair<std::string, std::string>> held;   // event, payload JSON
    // Goes up by one with each committed document. A reply remembers the value it was made under
    // and is dropped when the number has moved on.
    std::uint64_t page_generation = 0;
    // Set when the record has left the map and is being taken down. find treats such a window as
    // absent.
    bool closing = false;
    bool keyboard_wanted = false;  // grab_keyboard asked, until hidden or destroyed
    // The grab is really in place, as opposed to keyboard_wanted, which is also true while retries
    // are still running. Key events are passed to the global shortcuts only while this is set.
    bool keyboard_held = false;
    CairoSurfacePtr backdrop;         // painted under the page (Transparency::PageOnly)
    // Laid out as alpha, red, green, blue from the highest byte down, as on_view_draw unpacks it.
    // An alpha byte of zero means that no veil is painted.
    std::uint32_t veil = 0;           // the backdrop's, over it while the page is held
    bool first_draw_pending = false;  // mapped, not drawn since: logged once drawn
    bool page_held = true;            // shown, page not drawn since (show_page)
  };

  explicit GtkShell(ShellConfig config) : config_(std::move(config)) {}
  ~GtkShell() override;

  // Must succeed before anything else is used: it builds the web context, the tray and the
  // shortcuts, and tray() and shortcuts() dereference those pointers without a check.
  Result<void> init();

  // --- Shell ------------------------------------------------------------------------------
  int run(RunEventHandler on_run_event) override;
  Result<void> post(std::function<void()> task) override;
  Result<void> post_after(std::chrono::milliseconds delay, std::function<void()> task) override;
  // Compares with the thread that constructed the shell, or the one that called run once that has
  // happened.
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }
  void exit(int code) override;
  void request_exit() override;
  Result<void> emit(std::string_view event, const nlohmann::ordered_json& payload) override;
  Result<void> emit_to(std::string_view label, std::string_view event,
                       const nlohmann::ordered_json& payload) override;
  Result<void> create_window(const WindowOptions& options) override;
  bool has_window(std::string_view label) const override;
  std::vector<std::string> window_labels() const override;
  Result<void> show_window(std::string_view label) override;
  Result<void> hide_window(std::string_view label) override;
  Result<void> focus_window(std::string_view label) override;
  Result<void> grab_keyboard(std::string_view label) override;
  Result<void> set_window_backdrop(std::string_view label,
                                   std::shared_ptr<const Backdrop> backdrop) override;
  Result<void> clear_window_backdrop(std::string_view label) override;
  Result<void> show_page(std::string_view label) override;
  Result<void> minimize_window(std::string_view label) override;
  Result<void> toggle_maximize(std::string_view label) override;
  Result<void> close_window(std::string_view label) override;
  Result<void> destroy_window(std::string_view label) override;
  Result<void> set_position(std::string_view label, LogicalPosition position) override;
  Result<void> set_size(std::string_view label, LogicalSize size) override;
  Result<void> set_always_on_top(std::string_view label, Stacking stacking) override;
  Result<void> start_dragging(std::string_view label) override;
  Result<bool> is_visible(std::string_view label) const override;
  Result<PhysicalPosition> inner_position(std::string_view label) const override;
  Result<PhysicalSize> inner_size(std::string_view label) const override;
  Result<double> scale_factor(std::string_view label) const override;
  std::optional<Monitor> primary_monitor() const override;
  std::vector<Monitor> monitors() const override;
  // Valid only after init, which creates the service.
  TrayService& tray() override { return *tray_; }
  GlobalShortcuts& shortcuts() override { return *shortcuts_; }
  int double_click_time_ms() const override;
  Result<std::filesystem::path> config_dir() const override;
  Result<std::filesystem::path> data_dir() const override;
  const ShellConfig& config() const override { return config_; }

  // --- callbacks from GTK/WebKit ----------------------------------------------------------
  void serve(WebKitURISchemeRequest* request);
  void on_script_message(PageWindow* pw, WebKitJavascriptResult* result);
  gboolean on_delete(PageWindow* pw);
  void on_load_committed(PageWindow* pw);
  gboolean on_view_draw(PageWindow* pw, GtkWidget* view, cairo_t* cr);

 private:
  Result<void> require_main(std::string_view op) const;
  PageWindow* find(std::string_view label) const;
  Result<PageWindow*> lookup(std::string_view op, std::string_view label) const;
  void handle_exit_request(std::optional<int> code);
  void request_close(const std::string& label);
  // raise_exit_when_last decides whether losing the last window asks the program to exit: true for
  // a close by the user or close_window, false for destroy_window.
  void remove_window(const std::string& label, bool raise_exit_when_last);
  void deliver(PageWindow& pw, const std::string& event, const std::string& payload_json);
  void flush_held(PageWindow& pw, const std::string& event);
  void evaluate(PageWindow& pw, const std::string& script);
  void handle_plugin_command(PageWindow& pw, const std::string& name, const nlohmann::json& args,
                             Reply reply);
  Reply make_reply(PageWindow& pw, std::int64_t call_id);
  // The steps of create_window.
  WebKitWebView* any_view() const;
  WebKitWebView* make_view(PageWindow& pw);
  void connect_window_signals(PageWindow& pw);
  void load_page(PageWindow& pw);
  void show_initially(PageWindow& pw);
  void apply_size_limits(PageWindow& pw);
  void detach(PageWindow& pw);
  bool try_keyboard_grab(PageWindow& pw);
  void release_keyboard(PageWindow& pw);
  void serve_resource(WebKitURISchemeRequest* request, const Resource& resource);

  ShellConfig config_;
  // Taken at construction so that main-thread checks already work before run, and set again when
  // run starts.
  std::thread::id main_thread_ = std::this_thread::get_id();
  RunEventHandler run_handler_;
  GObjectPtr<WebKitWebContext> context_;
  // The map's transparent comparator lets a string_view be looked up without building a string. A
  // window under construction is not in it yet.
  std::map<std::string, std::unique_ptr<PageWindow>, std::less<>> windows_;  // main thread only
  // Guards labels_ alone. It is held only around single set operations and not while callbacks
  // run, so a callback may ask for labels again without a deadlock.
  mutable std::mutex labels_mutex_;
  std::set<std::string, std::less<>> labels_;  // copy of the window labels for other threads
  // Atomic because post, post_after and the emit functions read it from any thread. Once true they
  // refuse new work, since no loop would run it.
  std::atomic<bool> loop_ended_{false};
  // True only while gtk_main is on the stack. handle_exit_request needs this, because
  // gtk_main_quit may be called only inside a running loop.
  bool running_ = false;
  // Set by an exit request that nobody prevented. A value present before the loop begins makes run
  // skip the loop altogether.
  std::optional<int> exit_code_;
  std::unique_ptr<GtkTray> tray_;
  std::unique_ptr<X11Shortcuts> shortcuts_;
};

// ---------------------------------------------------------------------------------------------

namespace {

// Process-wide defaults for WebKit and its child processes, which inherit the environment. Set
// before GTK and WebKit start; a value the user set is left alone.
void set_engine_defaults() {
  // The pages are small: the interpreter runs them well, and the web process then holds no JIT
  // code or compiler state (about 4 MiB resident at rest).
  g_setenv("JSC_useJIT", "false", FALSE);
  // Pages are drawn on the processor: no graphics-library context in the web process (about
  // 20 MiB less there once a composited page exists).
  g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
  // Every page but the see-through ones asks for no compositing itself. These switches would
  // turn it off for those too, and a see-through page drawn without it keeps what its clear
  // parts showed before (a moved selection leaves its trail): not left to the environment.
  g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "0", TRUE);
  // The last argument makes the call overwrite an existing value, unlike the FALSE calls, which
  // keep what is already in the environment.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "0", TRUE);
  // The web process draws whole monitors in frame-sized buffers on several threads. With
  // glibc's sliding mmap threshold a freed frame raises the threshold and the next ones come
  // from the threads' arenas, which keep them after the page that drew them is gone: each
  // overlay view made anew left about 12 MiB behind. A fixed threshold hands them back.
  g_setenv("GLIBC_TUNABLES", "glibc.malloc.mmap_threshold=1048576", FALSE);
}

// The web processes check their own memory every second and, above a third of this limit,
// release what they can (caches, collected script memory, free allocator pages): what a closed
// page leaves behind goes at rest instead of adding up (about 2.5 MiB per overlay view made
// anew, measured). While whole-monitor overlays are open the process is above the limit and
// releases at every check. The engine's own limit is the machine's memory up to 3 GiB, checked
// every 30 s: it never acts at these sizes.
constexpr guint kWebProcessMemoryLimitMib = 150;
// Together with the limit above: a third of 150 MiB is 50 MiB, so a process above that is told to
// release memory at its next check, at most one second later.
constexpr gdouble kWebProcessMemoryPollS = 1.0;

}  // namespace

// Brings the process up in the one order that works: environment, then backend choice, then GTK,
// then the shell. A shell whose init fails is dropped and its error returned, so a caller holds
// only a fully initialised one.
Result<std::shared_ptr<Shell>> create_gtk_shell(ShellConfig config) {
  // Has to come before GTK and WebKit start threads or processes, because changing the environment
  // is not thread-safe and children copy it when they are launched. The glibc setting is read at
  // program start, so it affects the child processes and not this one.
  set_engine_defaults();
  // GTK picks its backend inside gtk_init_check, so the restriction must be made first. The rest
  // of the backend calls Xlib and GDK's X11 functions directly and could not run on a Wayland
  // display.
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail("cannot open the X display (is DISPLAY set?)");
  }
  // The shell has to be owned by a shared_ptr, since emit, exit, make_reply and grab_keyboard use
  // shared_from_this or weak_from_this.
  auto shell = std::make_shared<GtkShell>(std::move(config));
  if (auto ok = shell->init(); !ok) return std::unexpected(ok.error());
  return std::shared_ptr<Shell>(shell);
}

// Cuts a window loose from its record and destroys the widget. The order matters: the keyboard is
// given back, then the handlers holding the record's address are disconnected, and only then is
// the widget destroyed, which can itself emit signals. Pointers are nulled at the end, so a second
// call finds nothing to do.
void GtkShell::detach(PageWindow& pw) {
  release_keyboard(pw);
  // WebKit may still signal while the view winds down: nothing may reach the freed record.
  if (pw.view) {
    // The content manager is an object of its own with its own handler, connected in make_bridge,
    // so disconnecting from the view would not cover it.
    if (WebKitUserContentManager* content = webkit_web_view_get_user_content_manager(pw.view)) {
      g_signal_handlers_disconnect_by_data(content, &pw);
    }
    g_signal_handlers_disconnect_by_data(pw.view, &pw);
  }
  if (pw.window) {
    g_signal_handlers_disconnect_by_data(pw.window, &pw);
    // Cleared so that shell_of returns null for anything that still asks while the widget is being
    // destroyed.
    g_object_set_data(G_OBJECT(pw.window), "qel-shell", nullptr);
    gtk_widget_destroy(pw.window);
  }
  pw.window = nullptr;
  pw.view = nullptr;
  pw.backdrop.reset();
}

// After a normal run the map is already empty and this does nothing. It matters when run was not
// called or returned early. Being in the destructor's body, it executes while shortcuts_ still
// exists, which release_keyboard uses.
GtkShell::~GtkShell() {
  for (auto& [label, pw] : windows_) detach(*pw);
  windows_.clear();
}

Result<void> GtkShell::init() {
  // The conditional yields a temporary string, whose life the const reference extends to the end
  // of the function. An empty identifier falls back to "qel" for the folder names here, whereas
  // config_dir reports an error for it.
  const std::string& id =
      config_.identity.identifier.empty() ? std::string("qel") : config_.identity.identifier;
  auto data = std::filesystem::path(g_get_user_data_dir()) / id;
  auto cache = std::filesystem::path(g_get_user_cache_dir()) / id;
  GObjectPtr<WebKitWebsiteDataManager> manager(webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
  std::unique_ptr<WebKitMemoryPressureSettings, decltype(&webkit_memory_pressure_settings_free)>
      pressure(webkit_memory_pressure_settings_new(), webkit_memory_pressure_settings_free);
  webkit_memory_pressure_settings_set_memory_limit(pressure.get(), kWebProcessMemoryLimitMib);
  webkit_memory_pressure_settings_set_poll_interval(pressure.get(), kWebProcessMemoryPollS);
  // Built with g_object_new because both the data manager and the memory settings can be given
  // only at construction. The context takes what it needs from them, so the local owners may
  // release theirs at the end of init.
  context_.reset(WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager",
                                                 manager.get(), "memory-pressure-settings",
                                                 pressure.get(), nullptr)));
  webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Must be registered before the first page loads. The raw this pointer goes in as user data
  // without a destroy function, so the callback relies on the shell outliving the requests of this
  // context.
  webkit_web_context_register_uri_scheme(
      context_.get(), std::string(kScheme).c_str(),
      [](WebKitURISchemeRequest* request, gpointer self) {
        static_cast<GtkShell*>(self)->serve(request);
      },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
  // Marks the scheme as a secure origin, as https would be; otherwise the pages would count as
  // insecure content and lose the web features limited to secure contexts.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kScheme).c_str());
  if (const auto& icon = config_.default_window_icon; icon && !icon->empty()) {
    // Wraps the icon's bytes without copying or taking ownership: eight bits per channel with
    // alpha, four bytes per pixel, hence a row stride of width * 4 (a 32-pixel row is 128 bytes).
    // The copy made next is what lives on, independent of the config's memory.
    GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(
        icon->pixels().data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width()),
        static_cast<int>(icon->height()), static_cast<int>(icon->width() * 4), nullptr, nullptr));
    // GTK keeps its own copy for the default icon list.
    GObjectPtr<GdkPixbuf> copy(pixbuf ? gdk_pixbuf_copy(pixbuf.get()) : nullptr);
    if (copy) gtk_window_set_default_icon(copy.get());
  }
  // Created last, once GTK and the context are ready. Both keep a reference to this shell, which
  // owns them.
  tray_ = std::make_unique<GtkTray>(*this);
  shortcuts_ = std::make_unique<X11Shortcuts>(*this);
  return {};
}

Result<void> GtkShell::require_main(std::string_view op) const {
  if (!on_main_thread()) return fail(fmt::format("{} must run on the main thread", op));
  return {};
}

// Looks a window up by label and hides one that is closing, so callers get either a usable record
// or null. Reads windows_ without a lock and therefore belongs on the main thread.
GtkShell::PageWindow* GtkShell::find(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() || it->second->closing ? nullptr : it->second.get();
}

// The common start of the window operations: the thread check comes first, because find may not
// touch the map from elsewhere, then the search. Each failure carries a text, so callers can pass
// the error straight on.
Result<GtkShell::PageWindow*> GtkShell::lookup(std::string_view op, std::string_view label) const {
  if (auto ok = require_main(op); !ok) return std::unexpected(ok.error());
  PageWindow* pw = find(label);
  if (!pw) return fail(fmt::format("window not found: {}", label));
  return pw;
}

// --- loop ------------------------------------------------------------------------------------

int GtkShell::run(RunEventHandler on_run_event) {
  main_thread_ = std::this_thread::get_id();
  run_handler_ = std::move(on_run_event);
  for (const auto& options : config_.windows) {
    if (auto made = create_window(options); !made) {
      logger()->error("window {} could not be created: {}", options.label, made.error().chain());
      return 1;
    }
  }
  if (run_handler_) run_handler_(*this, RunEvent{RunEventKind::Ready, nullptr});
  if (setup_) {
    if (auto ok = setup_(*this); !ok) {
      logger()->error("setup failed: {}", ok.error().chain());
      loop_ended_ = true;
      return 1;
    }
  }
  // Ready handlers or the setup may already have asked to exit. The loop was not running then, so
  // nothing could be quit; entering it now would leave the program waiting for a request that has
  // already been made.
  if (!exit_code_) {
    running_ = true;
    gtk_main();
    running_ = false;
  }
  // Set before the Exited callback, so work posted from there or from other threads is refused
  // instead of being queued for a loop that is gone.
  loop_ended_ = true;
  if (run_handler_) run_handler_(*this, RunEvent{RunEventKind::Exited, nullptr});
  // The shortcuts are released while the windows and the display connection still exist; the
  // windows follow, so the destructor later finds an empty map.
  shortcuts_->shutdown();
  for (auto& [label, pw] : windows_) detach(*pw);
  windows_.clear();
  return exit_code_.value_or(0);
}

namespace {
gboolean run_task_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  // Removes the source after one run. GLib then calls free_task, so the task object is deleted
  // there and not here.
  return G_SOURCE_REMOVE;
}
// The destroy notification of both post functions. GLib calls it when the source goes away,
// whether or not the task ran.
void free_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }
}  // namespace

// Both attach to the default main context, which is safe from any thread and wakes the loop.
Result<void> GtkShell::post(std::function<void()> task) {
  if (loop_ended_) return fail("the event loop has ended");
  // Ownership of the heap copy passes to the source. The priority is the default one instead of
  // the lower idle priority, so posted work is not put off behind GTK's redraws, which run at a
  // lower priority.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_task_once, new std::function<void()>(std::move(task)),
                  free_task);
  return {};
}

Result<void> GtkShell::post_after(std::chrono::milliseconds delay, std::function<void()> task) {
  if (loop_ended_) return fail("the event loop has ended");
  // Keeps the delay within what GLib accepts: -5 ms becomes 0, and anything above 4294967295 ms
  // (about 49.7 days) is cut to that. A plain cast would wrap a negative delay into a very long
  // one.
  const auto delay_ms = static_cast<guint>(std::clamp<std::chrono::milliseconds::rep>(
      delay.count(), 0, std::numeric_limits<guint>::max()));
  g_timeout_add_full(G_PRIORITY_DEFAULT, delay_ms, run_task_once,
                     new std::function<void()>(std::move(task)), free_task);
  return {};
}

// Every exit path ends here, on the main thread. The run handler sees the request first and may
// prevent it, in which case nothing changes. Otherwise the code is stored, with 0 when none was
// given, and the loop is left if it is running; before the loop, run sees the stored code.
void GtkShell::handle_exit_request(std::optional<int> code) {
  ExitRequest request(code);
  if (run_handler_) run_handler_(*this, RunEvent{RunEventKind::ExitRequested, &request});
  if (request.prevented()) return;
  exit_code_ = code.value_or(0);
  if (running_) gtk_main_quit();
}

void GtkShell::exit(int code) {
  if (on_main_thread()) {
    handle_exit_request(code);
    return;
  }
  // The queued task holds a shared reference, so the shell is still there when the loop reaches
  // it.
  auto self = std::static_pointer_cast<GtkShell>(shared_from_this());
  // Once the loop has ended run() returns the code it has: the program is already on its way out
  // and a late request must not cut its cleanup short.
  (void)post([self, code] { self->handle_exit_request(code); });
}

void GtkShell::request_exit() {
  if (on_main_thread()) {
    handle_exit_request(std::nullopt);
    return;
  }
  // Same route as exit, but without a code: the handler can tell the difference, and run returns 0
  // if the request goes through.
  auto self = std::static_pointer_cast<GtkShell>(shared_from_this());
  (void)post([self] { self->handle_exit_request(std::nullopt); });
}

// --- events to pages -------------------------------------------------------------------------

Result<void> GtkShell::emit(std::string_view event, const nlohmann::ordered_json& payload) {
  if (loop_ended_) return fail("the event loop has ended");
  auto self = std::static_pointer_cast<GtkShell>(shared_from_this());
  // The payload is turned into text on the calling thread, so the caller's reference need not
  // outlive the call even when the task runs later.
  std::string text = compact_json(payload);
  auto task = [self, e = std::string(event), text = std::move(text)] {
    for (auto& [label, pw] : self->windows_) {
      // Windows are visited when the task runs, so one created after a posted emit but before the
      // task also receives the event.
      if (!pw->closing) self->deliver(*pw, e, text);
    }
  };
  // On the main thread the delivery happens before emit returns; from another thread success means
  // only that it was queued.
  if (on_main_thread()) {
    task();
    return {};
  }
  return post(std::move(task));
}

Result<void> GtkShell::emit_to(std::string_view label, std::string_view event,
                               const nlohmann::ordered_json& payload) {
  if (loop_ended_) return fail("the event loop has ended");
  {
    // The label set is consulted because windows_ may not be read from other threads. The block
    // ends the lock before the delivery, which needs no mutex.
    std::lock_guard lock(labels_mutex_);
    if (!labels_.contains(label)) return fail(fmt::format("window not found: {}", label));
  }
  auto self = std::static_pointer_cast<GtkShell>(shared_from_this());
  std::string text = compact_json(payload);
  auto task = [self, l = std::string(label), e = std::string(event), text = std::move(text)] {
    // Searched again because the window may have closed between the check and the task; the event
    // is then dropped without an error.
    if (PageWindow* pw = self->find(l)) self->deliver(*pw, e, text);
  };
  if (on_main_thread()) {
    task();
    return {};
  }
  return post(std::move(task));
}

// Sends an event to one page, or holds it until the page listens. Listening triggers flush_held,
// which calls back into this function. payload_json must be valid JSON, because it is placed in
// the script as it stands.
void GtkShell::deliver(PageWindow& pw, const std::string& event, const std::string& payload_json) {
  auto it = pw.subscriptions.find(event);
  if (it == pw.subscriptions.end() || it->second <= 0) {
    // Not subscribed yet (page loading, or its script not run yet): hold it.
    if (pw.held.size() >= kMaxHeldEvents) pw.held.pop_front();
    // Kept under its own name, so that a later listen call takes out only the events it asked for.
    pw.held.emplace_back(event, payload_json);
    return;
  }
  // The leading test makes the script do nothing in a document without the bridge object. The
  // event name is written as a JSON string, which quotes and escapes it; bytes that are not valid
  // UTF-8 are replaced, where the default handling would throw.
  evaluate(pw, fmt::format("window.__QEL__&&window.__QEL__.__emit({},{});",
                           nlohmann::json(event).dump(-1, ' ', false,
                                                      nlohmann::json::error_handler_t::replace),
                           payload_json));
}

// Splits the queue in two and keeps the order in both halves. With a1, b1, a2 waiting and "a" now
// listened to, b1 stays held and a1, a2 are sent in that order. The listener count must already be
// raised, or deliver would put them back in the queue.
void GtkShell::flush_held(PageWindow& pw, const std::string& event) {
  std::deque<std::pair<std::string, std::string>> keep;
  std::vector<std::string> due;
  for (auto& [e, payload] : pw.held) {
    if (e == event)
      due.push_back(std::move(payload));
    else
      keep.emplace_back(std::move(e), std::move(payload));
  }
  // The queue is settled before anything is sent, because deliver may itself append to it.
  pw.held = std::move(keep);
  for (const auto& payload : due) deliver(pw, event, payload);
}

// Starts the script and returns at once. No callback is given, so neither its result nor a script
// error comes back here. A detached window has no view and the script is dropped.
void GtkShell::evaluate(PageWindow& pw, const std::string& script) {
  if (!pw.view) return;
  webkit_web_view_evaluate_javascript(pw.view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// --- windows ---------------------------------------------------------------------------------

namespace {

// The shell record of a page window's widget, cleared when the window is detached: signals that
// WebKit or GTK still send while a window winds down find no shell and do nothing.
GtkShell* shell_of(const GtkShell::PageWindow* pw) {
  // Reads the pointer that create_window stored on the widget. The record's window must still be
  // set, so this is meant for signal handlers, which detach disconnects before it nulls that
  // field.
  return static_cast<GtkShell*>(g_object_get_data(G_OBJECT(pw->window), "qel-shell"));
}

// Turns the options into a hidden toplevel; showing is left to show_initially. Sizes and positions
// are cut to whole logical pixels, so 800.9 becomes 800.
GtkWidget* build_toplevel(const WindowOptions& options) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window);
  gtk_window_set_title(w, options.title.c_str());
  gtk_window_set_role(w, options.label.c_str());
  gtk_window_set_default_size(w, static_cast<int>(options.size.width),
                              static_cast<int>(options.size.height));
  gtk_window_set_decorated(w, options.decorations == Decorations::System);
  gtk_window_set_resizable(w, options.resizing == Resizing::Resizable);
  gtk_window_set_keep_above(w, options.stacking == Stacking::AlwaysOnTop);
  gtk_window_set_focus_on_map(w, options.focus == Focus::Take);
  gtk_window_set_accept_focus(w, options.focusability == Focusability::Focusable);
  gtk_window_set_skip_taskbar_hint(w, options.taskbar == TaskbarEntry::Skipped);
  gtk_window_set_skip_pager_hint(w, options.taskbar == TaskbarEntry::Skipped);
  if (options.position) {
    gtk_window_move(w, static_cast<int>(options.position->x),
                    static_cast<int>(options.position->y));
  }
  if (options.transparency == Transparency::Transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    // The visual with an alpha channel must be chosen before the window is realized, since an X
    // window's visual is fixed when it is made. If the screen has none, the default visual stays.
    // PageOnly windows do not come here: they remain opaque.
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
      gtk_widget_set_visual(window, visual);
    // Stops GTK from painting its theme background, which would cover the clear parts.
    gtk_widget_set_app_paintable(window, TRUE);
  }
  return window;
}

// The page bridge of one window: its script (which knows the window's label) and its message
// handler.
GObjectPtr<WebKitUserContentManager> make_bridge(GtkShell::PageWindow& pw) {
  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  const std::string script = page_bridge_script(pw.label);
  // Injected at document start, so the bridge object exists before the page's own scripts run, and
  // into the top frame only, so embedded frames do not get it.
  WebKitUserScriptPtr user_script(
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
  webkit_user_content_manager_add_script(content.get(), user_script.get());
  // Connected before the handler is registered, so no message can arrive between the two without a
  // receiver. The detail after "::" must equal the registered handler name, or the signal would
  // not fire for it.
  g_signal_connect(
      content.get(), "script-message-received::qel",
      G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        auto* pw = static_cast<GtkShell::PageWindow*>(data);
        if (GtkShell* self = shell_of(pw)) self->on_script_message(pw, result);
      }),
      &pw);
  webkit_user_content_manager_register_script_message_handler(
      content.get(), std::string(kBridgeHandlerName).c_str());
  return content;
}

GObjectPtr<WebKitSettings> make_view_settings(Transparency transparency) {
  GObjectPtr<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_enable_developer_extras(settings.get(), kDevTools);
  // Console output can also be switched on at run time, by setting the environment variable to any
  // value, even an empty one, in a build without development tools.
  webkit_settings_set_enable_write_console_messages_to_stdout(
      settings.get(), kDevTools || g_getenv("QEL_SHELL_CONSOLE"));
  webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), FALSE);
  // Composited pages hand over whole frames. Without compositing the view keeps one picture of
  // its page and lays each change over it, which is only right for an opaque page: over a
  // backdrop, whatever a clear part of the page showed before would stay.
  webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                   transparency == Transparency::PageOnly
                                                       ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                       : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  return settings;
}

// Answers WebKit's question whether a page may go somewhere. TRUE means that the decision has been
// made here, FALSE leaves it to WebKit's default, which lets ordinary loads through. New-window
// requests are refused whatever their target.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(req);
    // Besides the app origin only the exact address "about:blank" passes. A null URI fails both
    // tests and is refused.
    if (!is_own_uri(uri) && !(uri && std::string_view(uri) == "about:blank")) {
      logger()->warn("navigation refused: {}", uri ? uri : "(none)");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// Pages stay on the app origin: no navigation away, no new windows, no context menu outside
// development builds; a committed load starts a new document for the bridge.
void connect_view_signals(GtkShell::PageWindow& pw) {
  WebKitWebView* view = pw.view;
  g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  // Returning no widget declines the window that a script asks for, in addition to the policy
  // decision above.
  g_signal_connect(view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
  if (!kDevTools) {
    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                    WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }),
                     nullptr);
  }
  g_signal_connect(view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     auto* pw = static_cast<GtkShell::PageWindow*>(data);
                     GtkShell* self = shell_of(pw);
                     // Committed is the moment when the new document replaces the old one, so
                     // listener counts are reset there and not when the load starts or finishes.
                     if (self && event == WEBKIT_LOAD_COMMITTED) self->on_load_committed(pw);
                   }),
                   &pw);
  if (pw.options.transparency == Transparency::PageOnly) {
    // Only a PageOnly window has something to paint under its page; the others keep the view's
    // normal drawing and its cost. As a result the "drawn" log line appears for PageOnly windows
    // only.
    g_signal_connect(view, "draw",
                     G_CALLBACK(+[](GtkWidget* widget, cairo_t* cr, gpointer data) -> gboolean {
                       auto* pw = static_cast<GtkShell::PageWindow*>(data);
                       GtkShell* self = shell_of(pw);
                       return self ? self->on_view_draw(pw, widget, cr) : FALSE;
                     }),
                     &pw);
  }
  g_signal_connect(
      view, "web-process-terminated",
      G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
        // The end is logged and nothing else is done: the window stays and the page is not
        // reloaded.
        logger()->error("web process of {} ended ({})",
                        static_cast<GtkShell::PageWindow*>(data)->label, static_cast<int>(reason));
      }),
      &pw);
}

}  // namespace

void GtkShell::connect_window_signals(PageWindow& pw) {
  // A window holding the keyboard gets the global combinations' keys instead of the root
  // window: they still act as the combinations.
  auto key = +[](GtkWidget*, GdkEventKey* event, gpointer data) -> gboolean {
    auto* pw = static_cast<PageWindow*>(data);
    GtkShell* self = shell_of(pw);
    if (!self || !pw->keyboard_held) return FALSE;
    // A handled combination returns true, which stops the event, so the page does not see the key
    // as input. Both press and release come through here, since a shortcut reports the two.
    return self->shortcuts_->on_key(event->hardware_keycode, event->state,
                                    event->type == GDK_KEY_PRESS);
  };
  g_signal_connect(pw.window, "key-press-event", G_CALLBACK(key), &pw);
  g_signal_connect(pw.window, "key-release-event", G_CALLBACK(key), &pw);
  g_signal_connect(pw.window, "map-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* pw = static_cast<PageWindow*>(data);
                     logger()->debug("{} mapped", pw->label);
                     // Set again at each mapping, so a window that is hidden and shown logs its
                     // first drawing each time.
                     pw->first_draw_pending = true;
                     return FALSE;
                   }),
                   &pw);
  g_signal_connect(pw.window, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto* pw = static_cast<PageWindow*>(data);
                     GtkShell* self = shell_of(pw);
                     return self ? self->on_delete(pw) : FALSE;
                   }),
                   &pw);
  // Reports the focus to the program and returns FALSE, so that GTK's own focus handling still
  // takes place.
  g_signal_connect(
      pw.window, "focus-in-event",
      G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        auto* pw = static_cast<PageWindow*>(data);
        GtkShell* self = shell_of(pw);
        if (self && self->window_events_) {
          self->window_events_(*self, WindowEvent{WindowEventKind::Focused, pw->label, nullptr});
        }
        return FALSE;
      }),
      &pw);
}

WebKitWebView* GtkShell::any_view() const {
  for (const auto& [label, pw] : windows_) {
    // The window being created is not in the map yet, so the first window finds nothing here and a
    // new view cannot be related to itself.
    if (pw->view && !pw->closing) return pw->view;
  }
  return nullptr;
}

WebKitWebView* GtkShell::make_view(PageWindow& pw) {
  GObjectPtr<WebKitUserContentManager> content = make_bridge(pw);
  GObjectPtr<WebKitSettings> settings = make_view_settings(pw.options.transparency);
  // Every page window shares the web process of the windows already open: one process for all
  // of them instead of one each (they are all the same origin and trust each other).
  WebKitWebView* related = any_view();
  // A related view takes its web context from the other view, so the context is named only for the
  // first one. The result is a floating reference: adding the view to the window's container takes
  // it over.
  auto* view =
      related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related,
                                             "user-content-manager", content.get(), "settings",
                                             settings.get(), nullptr))
              : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(),
                                             "user-content-manager", content.get(), "settings",
                                             settings.get(), nullptr));
  if (pw.options.transparency != Transparency::Opaque) {
    // Zero alpha lets whatever lies below show where the page paints nothing: the desktop for a
    // Transparent window, the backdrop for PageOnly.
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  if (pw.options.focusability == Focusability::NotFocusable)
    gtk_widget_set_can_focus(GTK_WIDGET(view), FALSE);
  return view;
}

void GtkShell::load_page(PageWindow& pw) {
  std::string page = pw.options.page.empty() ? std::string("index.html") : pw.options.page;
  while (!page.empty() && page.front() == '/') page.erase(0, 1);
  const std::string uri = fmt::format("{}/{}", kOrigin, page);
  webkit_web_view_load_uri(pw.view, uri.c_str());
}

void GtkShell::show_initially(PageWindow& pw) {
  if (pw.options.visibility == Visibility::Shown) {
    gtk_widget_show_all(pw.window);
  } else {
    // Realized but unmapped: the page loads and runs while the window stays hidden.
    gtk_widget_show(GTK_WIDGET(pw.view));
    // Realizing gives the window its X window without mapping it, so calls that need one, such as
    // inner_position, have something to work with before the first show.
    gtk_widget_realize(pw.window);
  }
}

// Builds a window completely before it becomes visible to others: widget and view, then signals,
// then the map, then the label set, and only then limits, loading and showing. A failure is
// possible only in the checks at the top, so no half-made window is left behind.
Result<void> GtkShell::create_window(const WindowOptions& options) {
  if (auto ok = require_main("create_window"); !ok) return ok;
  if (options.label.empty()) return fail("a window needs a label");
  if (windows_.contains(options.label)) {
    return fail(fmt::format("a window labelled {} already exists", options.label));
  }
  auto pw = std::make_unique<PageWindow>();
  pw->label = options.label;
  pw->options = options;
  pw->window = build_toplevel(options);
  pw->view = make_view(*pw);
  // Stored before the page starts loading, since the handlers look the shell up here and do
  // nothing while it is absent.
  g_object_set_data(G_OBJECT(pw->window), "qel-shell", this);
  connect_view_signals(*pw);
  connect_window_signals(*pw);
  gtk_container_add(GTK_CONTAINER(pw->window), GTK_WIDGET(pw->view));

  // The reference stays valid after the move below: the map takes over the pointer, not the
  // object.
  PageWindow& ref = *pw;
  windows_.emplace(options.label, std::move(pw));
  {
    std::lock_guard lock(labels_mutex_);
    labels_.insert(options.label);
  }
  apply_size_limits(ref);
  load_page(ref);
  show_initially(ref);
  return {};
}

void GtkShell::apply_size_limits(PageWindow& pw) {
  const auto& o = pw.options;
  // Zero-initialised; only the fields named in the mask are read by GTK, so an absent limit does
  // not turn into a limit of 0.
  GdkGeometry hints{};
  int mask = 0;
  if (o.min_size) {
    hints.min_width = static_cast<int>(o.min_size->width);
    hints.min_height = static_cast<int>(o.min_size->height);
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (o.max_size) {
    hints.max_width = static_cast<int>(o.max_size->width);
    hints.max_height = static_cast<int>(o.max_size->height);
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask)
    gtk_window_set_geometry_hints(GTK_WINDOW(pw.window), nullptr, &hints,
                                  static_cast<GdkWindowHints>(mask));
  // A fixed window takes its size from its content's request.
  if (o.resizing == Resizing::Fixed) {
    // GTK ignores the default size of a window that cannot be resized, so without this request a
    // fixed 800 by 600 window would shrink to what its content asks for.
    gtk_widget_set_size_request(GTK_WIDGET(pw.view), static_cast<int>(o.size.width),
                                static_cast<int>(o.size.height));
  } else if (o.min_size) {
    // GTK uses the larger of the content's request and the hint as the minimum, so the view asks
    // for next to nothing and the hint decides.
    gtk_widget_set_size_request(GTK_WIDGET(pw.view), 1, 1);
  }
}

bool GtkShell::has_window(std::string_view label) const {
  // The main thread asks the map itself, which is the authority; other threads get the copy under
  // the lock, and their answer may be outdated by the time they use it.
  if (on_main_thread()) return find(label) != nullptr;
  std::lock_guard lock(labels_mutex_);
  return labels_.contains(label);
}

std::vector<std::string> GtkShell::window_labels() const {
  std::lock_guard lock(labels_mutex_);
  // Copied while the lock is held. The labels come out sorted, not in order of creation.
  return {labels_.begin(), labels_.end()};
}

Result<void> GtkShell::show_window(std::string_view label) {
  auto pw = lookup("show_window", label);
  if (!pw) return std::unexpected(pw.error());
  logger()->debug("{} shown", label);
  (*pw)->page_held = (*pw)->options.transparency == Transparency::PageOnly;
  // For a PageOnly window the page is held at this point, so the first frames show the backdrop
  // and veil until show_page is called; for the others the flag is simply cleared.
  gtk_widget_show_all((*pw)->window);
  gtk_window_deiconify(GTK_WINDOW((*pw)->window));
  return {};
}

Result<void> GtkShell::hide_window(std::string_view label) {
  auto pw = lookup("hide_window", label);
  if (!pw) return std::unexpected(pw.error());
  // Given back before hiding, so that the keyboard does not stay with a window nobody can see. It
  // also ends retries that are still waiting.
  release_keyboard(**pw);
  gtk_widget_hide((*pw)->window);
  return {};
}

Result<void> GtkShell::focus_window(std::string_view label) {
  auto pw = lookup("focus_window", label);
  if (!pw) return std::unexpected(pw.error());
  // Reported as success: asking such a window to take the focus is allowed and has no effect.
  if ((*pw)->options.focusability == Focusability::NotFocusable) return {};
  GtkWindow* w = GTK_WINDOW((*pw)->window);
  guint32 now = gtk_get_current_event_time();
  // Outside an event handler GTK has no event time and returns zero. Window managers compare times
  // to prevent focus stealing and may ignore a request without one, so the X server is asked for
  // the present time. That is possible only when the window is realized.
  if (GdkWindow* gw = gtk_widget_get_window((*pw)->window); gw && now == GDK_CURRENT_TIME) {
    now = gdk_x11_get_server_time(gw);
  }
  gtk_window_present_with_time(w, now);
  // Presenting activates the toplevel; this also makes the web view the widget that receives the
  // keys inside it.
  gtk_widget_grab_focus(GTK_WIDGET((*pw)->view));
  return {};
}

namespace {
GdkSeat* default_seat() {
  GdkDisplay* display = gdk_display_get_default();
  return display ? gdk_display_get_default_seat(display) : nullptr;
}
}  // namespace

// One attempt at the keyboard, without waiting. True means that the window holds it now, also when
// it held it before, so repeated calls do not grab twice. False means that it is worth trying
// again later.
bool GtkShell::try_keyboard_grab(PageWindow& pw) {
  if (pw.keyboard_held) return true;
  GdkWindow* gw = pw.window ? gtk_widget_get_window(pw.window) : nullptr;
  GdkSeat* seat = default_seat();
  // A window the window manager has not mapped yet cannot hold the keyboard.
  if (!gw || !seat || !gdk_window_is_viewable(gw)) return false;
  // The display's keyboard is taken as a whole, so keys arrive here even when another program has
  // the focus. With owner events FALSE they are all reported to this window.
  const GdkGrabStatus status = gdk_seat_grab(seat, gw, GDK_SEAT_CAPABILITY_KEYBOARD, FALSE, nullptr,
                                             nullptr, nullptr, nullptr);
  if (status != GDK_GRAB_SUCCESS) return false;
  pw.keyboard_held = true;
  // The window manager's focus follows, so that the window also looks and acts focused.
  gtk_window_present_with_time(GTK_WINDOW(pw.window), gdk_x11_get_server_time(gw));
  gtk_widget_grab_focus(GTK_WIDGET(pw.view));
  return true;
}

// Ends both the wish and the grab. The wish is cleared even when nothing is held, because that is
// what stops a pending retry timer.
void GtkShell::release_keyboard(PageWindow& pw) {
  pw.keyboard_wanted = false;
  if (!pw.keyboard_held) return;
  pw.keyboard_held = false;
  // The flag is already down here, so key events that arrive from now on are no longer treated as
  // combinations.
  if (GdkSeat* seat = default_seat()) gdk_seat_ungrab(seat);
  // Without this a combination pressed during the grab and released afterwards would stay marked
  // as down. The pointer is tested because shortcuts_ exists only after init.
  if (shortcuts_) shortcuts_->forget_held();
}

Result<void> GtkShell::grab_keyboard(std::string_view label) {
  auto pw = lookup("grab_keyboard", label);
  if (!pw) return std::unexpected(pw.error());
  (*pw)->keyboard_wanted = true;
  // A return value of success says that the request was accepted, not that the keyboard is held:
  // if this attempt fails, the timer below goes on and gives up silently.
  if (try_keyboard_grab(**pw)) return {};
  // Not mapped yet, or the trigger's own key still holds the keyboard: try again shortly, for
  // as long as the window wants it (at most about two seconds).
  struct Retry {
    std::weak_ptr<Shell> shell;
    std::string label;
    int left = 200;
  };
  // Holds a weak reference and the label instead of pointers, since both the shell and the window
  // may go while the timer waits. The timer's destroy function deletes it however the timer ends.
  auto* retry = new Retry{weak_from_this(), std::string(label)};
  g_timeout_add_full(
      G_PRIORITY_HIGH, 10,
      [](gpointer data) -> gboolean {
        auto* r = static_cast<Retry*>(data);
        auto shell = r->shell.lock();
        // The count drops before the test, so starting from 200 there are at most 199 further
        // attempts, 10 ms apart: just under two seconds.
        if (!shell || --r->left <= 0) return G_SOURCE_REMOVE;
        auto* self = static_cast<GtkShell*>(shell.get());
        PageWindow* pw = self->find(r->label);
        // Hiding or destroying the window clears the wish or the record, and the timer then stops
        // at its next turn.
        if (!pw || !pw->keyboard_wanted) return G_SOURCE_REMOVE;
        return self->try_keyboard_grab(*pw) ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
      },
      retry, [](gpointer data) { delete static_cast<Retry*>(data); });
  return {};
}

// Puts an image under the page without copying it. The surface reads the caller's pixels in place
// and holds a shared reference to their owner, so the caller may drop its own at once. A new
// backdrop replaces the earlier one, and a failure leaves the earlier one in place.
Result<void> GtkShell::set_window_backdrop(std::string_view label,
                                           std::shared_ptr<const Backdrop> backdrop) {
  auto pw = lookup("set_window_backdrop", label);
  if (!pw) return std::unexpected(pw.error());
  if ((*pw)->options.transparency != Transparency::PageOnly)
    return fail(fmt::format("window {} shows nothing under its page", label));
  // The surface is made from a bare pointer, so the size must match exactly: 1920 by 1080 needs
  // 2073600 pixels, one 32-bit value each. The product is formed in size_t so that it does not
  // wrap at 32 bits.
  if (!backdrop ||
      backdrop->pixels.size() != static_cast<std::size_t>(backdrop->width) * backdrop->height) {
    return fail(fmt::format("backdrop of {} has no pixels", label));
  }
  const int width = static_cast<int>(backdrop->width);
  const int height = static_cast<int>(backdrop->height);
  // Read in place: cairo only ever reads a source surface.
  auto* data =
      reinterpret_cast<unsigned char*>(const_cast<std::uint32_t*>(backdrop->pixels.data()));
  // RGB24 stores each pixel in 32 bits and ignores the top byte, so the image is opaque and a row
  // is width * 4 bytes long.
  CairoSurfacePtr surface(
      cairo_image_surface_create_for_data(data, CAIRO_FORMAT_RGB24, width, height, width * 4));
  // The surface holds the pixels' owner: they go when it does.
  static const cairo_user_data_key_t kOwner{};
  cairo_status_t status = cairo_surface_status(surface.get());
  if (status == CAIRO_STATUS_SUCCESS) {
    auto* owner = new std::shared_ptr<const Backdrop>(backdrop);
    status = cairo_surface_set_user_data(surface.get(), &kOwner, owner, [](void* p) {
      delete static_cast<std::shared_ptr<const Backdrop>*>(p);
    });
    // When attaching fails, cairo does not call the destroy function, so the holder has to be
    // deleted here.
    if (status != CAIRO_STATUS_SUCCESS) delete owner;
  }
  if (status != CAIRO_STATUS_SUCCESS) {
    return fail(Error(fmt::format("backdrop of {} not made", label),
                      Error(cairo_status_to_string(status))));
  }
  // One backdrop pixel on one device pixel, whatever the window's scale.
  const double scale = gtk_widget_get_scale_factor((*pw)->window);
  // At a window scale of 2, a 3840-pixel-wide image then covers 1920 logical units, which are
  // again 3840 device pixels. Without it cairo would enlarge the picture twofold.
  cairo_surface_set_device_scale(surface.get(), scale, scale);
  (*pw)->backdrop = std::move(surface);
  (*pw)->veil = backdrop->veil;
  gtk_widget_queue_draw(GTK_WIDGET((*pw)->view));
  return {};
}

namespace {

// Cairo hands large images to the X server through shared-memory pools (64 MiB once a
// monitor-sized frame has been drawn, shared with the server) and frees a pool that nothing
// uses any more only when it next makes a shared-memory image. Making and dropping a tiny one,
// once the server has taken all that was sent, lets the pools of a finished selection go.
// Every monitor's window drops its frame in the same turn: one release serves them all.
constexpr guint kImagePoolReleaseDelayMs = 500;
// Id of the waiting timer, or 0 when there is none. It is used on the main thread only and needs
// no lock.
guint pending_image_pool_release = 0;

gboolean release_image_pools(gpointer) {
  // Cleared first, so that a backdrop dropped from now on can start a new timer.
  pending_image_pool_release = 0;
  // Waits until the server has processed everything sent so far; before that the pools still count
  // as in use and could not be freed.
  gdk_display_sync(gdk_display_get_default());
  cairo_surface_t* tiny = gdk_window_create_similar_image_surface(gdk_get_default_root_window(),
                                                                  CAIRO_FORMAT_ARGB32, 16, 16, 1);
  if (tiny) cairo_surface_destroy(tiny);
  return G_SOURCE_REMOVE;
}

}  // namespace

Result<void> GtkShell::clear_window_backdrop(std::string_view label) {
  auto pw = lookup("clear_window_backdrop", label);
  if (!pw) return std::unexpected(pw.error());
  (*pw)->backdrop.reset();
  gtk_widget_queue_draw(GTK_WIDGET((*pw)->view));
  // Calls within the delay share the timer that is already running. Three windows cleared in one
  // turn lead to one release, 500 ms after the first.
  if (pending_image_pool_release == 0) {
    pending_image_pool_release =
        g_timeout_add(kImagePoolReleaseDelayMs, release_image_pools, nullptr);
  }
  return {};
}

// Runs before the view's own drawing. With no backdrop it leaves everything to the view. With one,
// it paints the image, then either lets the view draw its page on top (FALSE) or, while the page
// is held, adds the veil, draws the page out of sight and ends the drawing itself (TRUE).
gboolean GtkShell::on_view_draw(PageWindow* pw, GtkWidget* view, cairo_t* cr) {
  if (pw->first_draw_pending) {
    pw->first_draw_pending = false;
    logger()->debug("{} drawn", pw->label);
  }
  if (!pw->backdrop) return FALSE;
  cairo_save(cr);
  // Replaces what is in the target instead of blending with it, so nothing of an earlier frame can
  // remain. The save and restore around it keep the operator from affecting the view's drawing.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, pw->backdrop.get(), 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  if (!pw->page_held) return FALSE;  // the view lays its composited page over it
  // Traced for 0x80000000: the top byte is 0x80, so there is a veil; red, green and blue are 0 and
  // alpha is 128 / 255, about 0.5, which darkens the backdrop by half. The colour parts are not
  // premultiplied, as cairo expects here.
  if (const std::uint32_t veil = pw->veil; veil >> 24) {
    const auto part = [veil](int shift) { return ((veil >> shift) & 0xffu) / 255.0; };
    cairo_set_source_rgba(cr, part(16), part(8), part(0), part(24));
    cairo_paint(cr);
  }
  // Still its page of before: drawn aside and dropped, so that the view goes on making frames
  // (it makes the next once this one is drawn).
  cairo_push_group(cr);
  // Calls the class's draw function directly. Going through gtk_widget_draw would emit the signal
  // again and end up back in this handler.
  GTK_WIDGET_GET_CLASS(view)->draw(view, cr);
  // Popping the group returns what was drawn as a pattern; destroying it without painting it
  // discards the held page.
  cairo_pattern_destroy(cairo_pop_group(cr));
  return TRUE;
}

Result<void> GtkShell::show_page(std::string_view label) {
  auto pw = lookup("show_page", label);
  if (!pw) return std::unexpected(pw.error());
  // A second call changes nothing. After show_window this is also the way out for windows that are
  // not PageOnly, since their page is not held.
  if (!(*pw)->page_held) return {};
  (*pw)->page_held = false;
  logger()->debug("{} page shown", label);
  gtk_widget_queue_draw(GTK_WIDGET((*pw)->view));
  return {};
}

Result<void> GtkShell::minimize_window(std::string_view label) {
  auto pw = lookup("minimize_window", label);
  if (!pw) return std::unexpected(pw.error());
  gtk_window_iconify(GTK_WINDOW((*pw)->window));
  return {};
}

Result<void> GtkShell::toggle_maximize(std::string_view label) {
  auto pw = lookup("toggle_maximize", label);
  if (!pw) return std::unexpected(pw.error());
  // A window that may not be maximized reports success and stays as it is.
  if ((*pw)->options.maximizing == Maximizing::Denied) return {};
  GtkWindow* w = GTK_WINDOW((*pw)->window);
  if (gtk_window_is_maximized(w))
    gtk_window_unmaximize(w);
  else
    gtk_window_maximize(w);
  return {};
}

// Only queues the request: the decision is made in a later turn of the loop, so the caller, which
// may be a command from that very window, finishes first. Success therefore does not mean that the
// window has closed.
Result<void> GtkShell::close_window(std::string_view label) {
  auto pw = lookup("close_window", label);
  if (!pw) return std::unexpected(pw.error());
  auto self = std::static_pointer_cast<GtkShell>(shared_from_this());
  return post([self, l = std::string(label)] { self->request_close(l); });
}

gboolean GtkShell::on_delete(PageWindow* pw) {
  request_close(pw->label);
  return TRUE;  // the window goes (or stays) by request_close's decision
}

// The polite way to close, used for the window manager's button and for close_window. The listener
// may prevent it; otherwise the window goes and, if it was the last, an exit request follows. A
// label that has gone meanwhile is ignored.
void GtkShell::request_close(const std::string& label) {
  PageWindow* pw = find(label);
  if (!pw) return;
  CloseRequest request(label);
  if (window_events_)
    window_events_(*this, WindowEvent{WindowEventKind::CloseRequested, label, &request});
  if (request.prevented()) return;
  remove_window(label, true);
}

// Takes the window out of both containers before destroying it, so callbacks during and after the
// teardown no longer find it, and the Destroyed listener may reuse the label.
void GtkShell::remove_window(const std::string& label, bool raise_exit_when_last) {
  auto it = windows_.find(label);
  if (it == windows_.end()) return;
  // Moved into a local that lives to the end of the function. on_delete passes the record's own
  // label by reference, so the record must outlast the last use of `label` below.
  std::unique_ptr<PageWindow> pw = std::move(it->second);
  windows_.erase(it);
  {
    std::lock_guard lock(labels_mutex_);
    labels_.erase(label);
  }
  pw->closing = true;
  detach(*pw);
  if (window_events_)
    window_events_(*this, WindowEvent{WindowEventKind::Destroyed, label, nullptr});
  // Tested after the Destroyed callback: if the listener opened another window, the map is not
  // empty and no exit is requested.
  if (raise_exit_when_last && windows_.empty()) handle_exit_request(std::nullopt);
}

Result<void> GtkShell::destroy_window(std::string_view label) {
  auto pw = lookup("destroy_window", label);
  if (!pw) return std::unexpected(pw.error());
  // Goes without asking: no CloseRequested event, and no exit request even for the last window, so
  // the program can live on with none.
  remove_window(std::string(label), false);
  return {};
}

Result<void> GtkShell::set_position(std::string_view label, LogicalPosition position) {
  auto pw = lookup("set_position", label);
  if (!pw) return std::unexpected(pw.error());
  (*pw)->options.position = position;
  gtk_window_move(GTK_WINDOW((*pw)->window), static_cast<int>(position.x),
                  static_cast<int>(position.y));
  return {};
}

Result<void> GtkShell::set_size(std::string_view label, LogicalSize size) {
  auto pw = lookup("set_size", label);
  if (!pw) return std::unexpected(pw.error());
  (*pw)->options.size = size;
  // A fixed window follows its content's size request, not the resize call, so the request has to
  // change with it.
  if ((*pw)->options.resizing == Resizing::Fixed) {
    gtk_widget_set_size_request(GTK_WIDGET((*pw)->view), static_cast<int>(size.width),
                                static_cast<int>(size.height));
  }
  gtk_window_resize(GTK_WINDOW((*pw)->window), static_cast<int>(size.width),
                    static_cast<int>(size.height));
  return {};
}

Result<void> GtkShell::set_always_on_top(std::string_view label, Stacking stacking) {
  auto pw = lookup("set_always_on_top", label);
  if (!pw) return std::unexpected(pw.error());
  (*pw)->options.stacking = stacking;
  gtk_window_set_keep_above(GTK_WINDOW((*pw)->window), stacking == Stacking::AlwaysOnTop);
  return {};
}

// Hands the move over to the window manager, which then follows the pointer. It is called as a
// reaction to a message from a page, hence some time after the press, so position and button state
// are read afresh from the pointer device.
Result<void> GtkShell::start_dragging(std::string_view label) {
  auto pw = lookup("start_dragging", label);
  if (!pw) return std::unexpected(pw.error());
  GdkDisplay* display = gtk_widget_get_display((*pw)->window);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return fail("no pointer device");
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  GdkModifierType mask{};
  gdk_device_get_state(pointer, gdk_get_default_root_window(), nullptr, &mask);
  if (!(mask & GDK_BUTTON1_MASK)) return {};  // the button came up before the request arrived
  // The coordinates are relative to the root window, as the call requires, and 1 is the primary
  // button, the one tested above.
  gtk_window_begin_move_drag(GTK_WINDOW((*pw)->window), 1, x, y, GDK_CURRENT_TIME);
  return {};
}

Result<bool> GtkShell::is_visible(std::string_view label) const {
  auto pw = lookup("is_visible", label);
  if (!pw) return std::unexpected(pw.error());
  return static_cast<bool>(gtk_widget_get_visible((*pw)->window));
}

Result<PhysicalPosition> GtkShell::inner_position(std::string_view label) const {
  auto pw = lookup("inner_position", label);
  if (!pw) return std::unexpected(pw.error());
  // The view's window is asked, not the toplevel's, so that the result is the corner of the page
  // area.
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET((*pw)->view));
  if (!gw) return fail(fmt::format("window {} is not realized", label));
  int x = 0, y = 0;
  gdk_window_get_origin(gw, &x, &y);
  int scale = gtk_widget_get_scale_factor((*pw)->window);
  // GDK counts in logical units: an origin of (100, 50) at scale 2 is (200, 100) in physical
  // pixels.
  return PhysicalPosition{x * scale, y * scale};
}

Result<PhysicalSize> GtkShell::inner_size(std::string_view label) const {
  auto pw = lookup("inner_size", label);
  if (!pw) return std::unexpected(pw.error());
  int scale = gtk_widget_get_scale_factor((*pw)->window);
  int w = gtk_widget_get_allocated_width(GTK_WIDGET((*pw)->view));
  int h = gtk_widget_get_allocated_height(GTK_WIDGET((*pw)->view));
  return PhysicalSize{static_cast<std::uint32_t>(std::max(0, w * scale)),
                      static_cast<std::uint32_t>(std::max(0, h * scale))};
}

Result<double> GtkShell::scale_factor(std::string_view label) const {
  auto pw = lookup("scale_factor", label);
  if (!pw) return std::unexpected(pw.error());
  return static_cast<double>(gtk_widget_get_scale_factor((*pw)->window));
}

namespace {
using XCharPtr = Owned<char, XFree>;
using XRRMonitorsPtr = Owned<XRRMonitorInfo, XRRFreeMonitors>;

// Monitors straight from RandR 1.5: GDK skips monitors without an output (as set up on Xvfb
// with xrandr --setmonitor ... none), which would hide real screen areas.
std::vector<Monitor> randr_monitors() {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return out;
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  int scale = 1;
  if (gdk_display_get_n_monitors(display) > 0) {
    // RandR reports no scale, so GDK's value for its first monitor is applied to all entries. It
    // stays 1 when GDK knows of no monitor.
    scale = std::max(1, gdk_monitor_get_scale_factor(gdk_display_get_monitor(display, 0)));
  }
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  // Asks for RandR 1.5 or later, where monitor objects appeared: 1.4 fails, 1.5 and 2.0 pass. The
  // short-circuit order matters, as the version may be queried only if the extension is present.
  if (XRRQueryExtension(xdisplay, &event_base, &error_base) &&
      XRRQueryVersion(xdisplay, &major, &minor) && (major > 1 || (major == 1 && minor >= 5))) {
    int n = 0;
    // True asks for active monitors only. The array is one allocation, released by its owner, and
    // may be null, which the loop condition covers.
    XRRMonitorsPtr owned(XRRGetMonitors(xdisplay, DefaultRootWindow(xdisplay), True, &n));
    const XRRMonitorInfo* info = owned.get();
    for (int i = 0; info && i < n; ++i) {
      Monitor m;
      if (XCharPtr name{XGetAtomName(xdisplay, info[i].name)}) m.name = name.get();
      // Already in physical pixels, so unlike the GDK values further down they are not multiplied
      // by the scale.
      m.position = {info[i].x, info[i].y};
      m.size = {static_cast<std::uint32_t>(std::max(0, info[i].width)),
                static_cast<std::uint32_t>(std::max(0, info[i].height))};
      m.scale_factor = scale;
      m.primary = info[i].primary != 0;
      out.push_back(std::move(m));
    }
  }
  // The fallback for an old server or an empty answer. GDK gives logical geometry, so 1280 by 720
  // at scale 2 is reported as 2560 by 1440.
  if (out.empty()) {
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      GdkMonitor* gm = gdk_display_get_monitor(display, i);
      GdkRectangle r{};
      gdk_monitor_get_geometry(gm, &r);
      int s = gdk_monitor_get_scale_factor(gm);
      const char* model = gdk_monitor_get_model(gm);
      out.push_back(Monitor{model ? model : "",
                            {r.x * s, r.y * s},
                            {static_cast<std::uint32_t>(std::max(0, r.width * s)),
                             static_cast<std::uint32_t>(std::max(0, r.height * s))},
                            static_cast<double>(s),
                            gm == primary});
    }
  }
  return out;
}
}  // namespace

std::optional<Monitor> GtkShell::primary_monitor() const {
  for (auto& m : randr_monitors()) {
    if (m.primary) return m;
  }
  // If no monitor is marked as primary there is no answer; the first one is not put in its place.
  return std::nullopt;
}

std::vector<Monitor> GtkShell::monitors() const { return randr_monitors(); }

int GtkShell::double_click_time_ms() const {
  // Stays in effect when there are no GTK settings, for example without a default screen.
  int ms = 400;
  if (GtkSettings* s = gtk_settings_get_default())
    g_object_get(s, "gtk-double-click-time", &ms, nullptr);
  return ms;
}

// The per-user configuration folder with the program's identifier below it. The path is only
// computed and not created here. An empty identifier is an error, as the result would be the
// folder shared by all programs.
Result<std::filesystem::path> GtkShell::config_dir() const {
  const char* base = g_get_user_config_dir();
  if (!base || !*base || config_.identity.identifier.empty())
    return fail("no configuration folder");
  return std::filesystem::path(base) / config_.identity.identifier;
}

// WebKit's own files are not here: init places them under the user's data and cache folders.
Result<std::filesystem::path> GtkShell::data_dir() const {
  // The settings and the model cache share one per-user folder.
  return config_dir();
}

// --- serving ---------------------------------------------------------------------------------

void GtkShell::serve(WebKitURISchemeRequest* request) {
  // Each path through this function finishes the request exactly once, with a response or an
  // error. The program's resource provider is asked first and, if it has nothing for the path, the
  // built-in assets.
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  auto path = request_path(uri);
  auto fail_request = [&](const std::string& message) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, message.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
  };
  if (path && resources_) {
    if (auto made = resources_(*this, *path)) {
      // Two levels: an empty result means that the provider does not know the path and the assets
      // are tried, while an error inside it is final and ends the request.
      if (!*made) {
        fail_request(made->error().message());
        return;
      }
      serve_resource(request, **made);
      return;
    }
  }
  if (!path || !config_.assets) {
    fail_request(fmt::format("not an asset of this program: {}", uri ? uri : ""));
    return;
  }
  // Made anew for each request so that the nonce in the policy is used for one response only.
  const std::string csp = csp_for_html(config_.security, random_nonce());
  auto response = serve_asset(*config_.assets, *path, csp);
  if (!response) {
    logger()->error("{}", response.error().chain());
    fail_request(response.error().message());
    return;
  }
  // Copies the body, since the response is a local that is gone when WebKit reads the stream.
  // serve_resource avoids that copy by keeping an owner.
  GBytesPtr bytes(g_bytes_new(response->body.data(), response->body.size()));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> res(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(response->body.size())));
  webkit_uri_scheme_response_set_status(res.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(res.get(), response->content_type.c_str());
  SoupMessageHeadersPtr headers(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
  for (const auto& [name, value] : response->headers) {
    soup_message_headers_append(headers.get(), name.c_str(), value.c_str());
  }
  soup_message_headers_append(headers.get(), "Content-Type", response->content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(res.get(), headers.release());  // takes it over
  webkit_uri_scheme_request_finish_with_response(request, res.get());
}

void GtkShell::serve_resource(WebKitURISchemeRequest* request, const Resource& resource) {
  // The page reads the bytes in place; the owner goes when WebKit is done with them.
  auto* owner = new std::shared_ptr<const void>(resource.owner);
  GBytesPtr bytes(g_bytes_new_with_free_func(
      resource.bytes.data(), resource.bytes.size(),
      [](gpointer data) { delete static_cast<std::shared_ptr<const void>*>(data); }, owner));
  GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> res(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(resource.bytes.size())));
  webkit_uri_scheme_response_set_status(res.get(), 200, "OK");
  webkit_uri_scheme_response_set_content_type(res.get(), resource.content_type.c_str());
  SoupMessageHeadersPtr headers(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
  // Made for one page at one moment: never kept in a cache.
  soup_message_headers_append(headers.get(), "Cache-Control", "no-store");
  soup_message_headers_append(headers.get(), "Content-Type", resource.content_type.c_str());
  webkit_uri_scheme_response_set_http_headers(res.get(), headers.release());
  webkit_uri_scheme_request_finish_with_response(request, res.get());
}

// --- bridge ----------------------------------------------------------------------------------

void GtkShell::on_load_committed(PageWindow* pw) {
  // A new document: its listeners are gone; held events wait for the new ones.
  pw->subscriptions.clear();
  // Raised together with the cleared counts, so replies to calls made by the earlier document no
  // longer match and are dropped.
  ++pw->page_generation;
}

// Makes the one-time answer to a page's call. It can be used later and from any thread, since it
// carries the label and page generation instead of a window pointer. The weak reference means that
// an unanswered call does not keep the shell alive.
Reply GtkShell::make_reply(PageWindow& pw, std::int64_t call_id) {
  std::weak_ptr<Shell> weak = weak_from_this();
  return Reply([weak, label = pw.label, generation = pw.page_generation, call_id](
                   bool ok, std::string json) {
    auto shell = weak.lock();
    if (!shell) return;
    auto self = std::static_pointer_cast<GtkShell>(shell);
    auto task = [self, label, generation, call_id, ok, json = std::move(json)] {
      PageWindow* target = self->find(label);
      // For a call made in generation 3 and answered after a reload, the page is at 4 and the
      // answer is dropped; its call id would mean nothing to the new document.
      if (!target || target->page_generation != generation) return;  // page gone or reloaded
      self->evaluate(*target, fmt::format("window.__QEL__&&window.__QEL__.__reply({},{},{});",
                                          call_id, ok ? "true" : "false", json));
    };
    if (self->on_main_thread())
      task();
    else
      (void)self->post(std::move(task));
  });
}

// The entrance for calls from pages: check the sender, parse the text, build the reply, then ask
// the access rules. The call is refused, handled here as a plugin command, or passed to the
// program's command handler; each of these outcomes is answered.
void GtkShell::on_script_message(PageWindow* pw, WebKitJavascriptResult* result) {
  // Only the program's own pages may talk to the bridge.
  const char* uri = webkit_web_view_get_uri(pw->view);
  if (!is_own_uri(uri)) {
    logger()->warn("bridge message from a foreign page refused: {}", uri ? uri : "(none)");
    return;
  }
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // The bridge sends text. Other values are ignored without an answer, as there is no call id to
  // answer to.
  if (!jsc_value_is_string(value)) return;
  GCharPtr text(jsc_value_to_string(value));
  auto call = parse_bridge_call(text ? text.get() : "");
  if (!call) {
    logger()->warn("malformed bridge message from {}", pw->label);
    return;
  }
  const std::int64_t call_id = call->id;
  std::string name = std::move(call->command);
  nlohmann::json args = std::move(call->args);
  // Made before the access check, so that a refusal also reaches the page as an error instead of
  // leaving its call open.
  Reply reply = make_reply(*pw, call_id);
  switch (check_access(config_.access, name, Origin::Local, pw->label, pw->label)) {
    case AccessDecision::Refused:
      reply.err(acl_refusal_text(name));
      return;
    case AccessDecision::Granted:
      handle_plugin_command(*pw, name, args, std::move(reply));
      return;
    case AccessDecision::AppCommand: {
      Invoke request{name,
                     std::move(args),
                     pw->label,
                     shared_from_this(),
                     std::move(reply),
                     std::move(call->args_fault)};
      // With no handler installed, or one that does not know the name, the result is false and the
      // page gets a not-found error. The reply has been moved into the request, so it is answered
      // from there.
      const bool accepted = commands_ && commands_(request);
      if (!accepted) request.reply.err(not_found_text(name));
      return;
    }
  }
}

void GtkShell::handle_plugin_command(PageWindow& pw, const std::string& name,
                                     const nlohmann::json& args, Reply reply) {
  const std::string label = pw.label;  // the window may go during the command
  Result<void> done;
  if (name == "plugin:event|listen") {
    // The order of the tests matters: args is const, and indexing a missing key of a const JSON
    // object is not allowed.
    if (!args.is_object() || !args.contains("event") || !args["event"].is_string()) {
      reply.err(invalid_args_text("event", name, "missing required key event"));
      return;
    }
    const std::string event = args["event"].get<std::string>();
    // A missing entry starts at 0, so the first listener makes it 1. This must come before
    // flush_held, which delivers only to an event with a listener.
    ++pw.subscriptions[event];
    // Returns the page's own handler value, or null if it sent none, and does so ahead of the held
    // events.
    reply.ok(args.value("handler", nlohmann::json(nullptr)));
    flush_held(pw, event);
    return;
  }
  if (name == "plugin:event|unlisten") {
    if (args.is_object() && args.contains("event") && args["event"].is_string()) {
      auto it = pw.subscriptions.find(args["event"].get<std::string>());
      // The entry goes with the last listener: two listens and one unlisten leave a count of 1.
      // After that, events are held again. Unlistening from an unknown event is answered as
      // success.
      if (it != pw.subscriptions.end() && --it->second <= 0) pw.subscriptions.erase(it);
    }
    reply.ok(nullptr);
    return;
  }
  // The command is run for the calling window's own label. It may destroy that window, so pw is
  // not used from here on; the reply looks the window up again and drops the answer if it has
  // gone.
  if (auto ran = run_window_command(*this, name, label))
    done = std::move(*ran);
  else
    done = fail(acl_refusal_text(name));  // granted by the rules but not offered here
  if (done)
    reply.ok(nullptr);
  else
    reply.err(done.error().message());
}

}  // namespace qel::shell
