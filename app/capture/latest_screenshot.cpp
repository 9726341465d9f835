// The latest screenshot: what the panel shows and saves, and the preview window's commands.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <system_error>

#include "app/capture/capture_internal.hpp"
#include "app/capture/main_thread.hpp"
#include "app/core/app_state.hpp"
#include "app/core/delivery.hpp"
#include "app/core/result_window.hpp"
#include "app/core/runtime.hpp"
#include "app/core/services.hpp"
#include "app/core/toasts.hpp"
#include "qel/core/atomic_file.hpp"
#include "qel/core/png.hpp"
#include "qel/core/utf8.hpp"
#include "qel/os/folders.hpp"
#include "qel/shell/shell.hpp"

namespace qel::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Bounds the search for a free name; the last one tried within a second ends in "-1000".
constexpr int kMaxNameTries = 1000;

// New files get the mode an ordinary open() would give them: 0666 less the umask, read from
// /proc because umask() cannot be read without changing it under other threads.
mode_t new_file_mode() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    unsigned mask = 0;
    // %o reads the value as octal, and the blank in the format also matches a tab. A mask of 0022
    // gives 0666 & ~0022 = 0644.
    if (std::sscanf(line.c_str(), "Umask: %o", &mask) == 1)
      return static_cast<mode_t>(0666 & ~mask);
  }
  // Used when the status file cannot be read or has no such line.
  return 0644;
}

// For replies only: the JSON library refuses to serialize a string that is not valid UTF-8. Where
// bytes were replaced, the text no longer names the file on disk.
std::string path_text(const fs::path& path) {
  const auto chars = qel::decode_utf8(path.native());  // bytes that are no UTF-8 become U+FFFD
  return qel::encode_utf8(std::u32string(chars.begin(), chars.end()));
}

std::optional<LatestScreenshot> latest(const AppHandle& app) {
  return app_state(app).latest_image.get();
}

}  // namespace

std::expected<fs::path, std::string> save_screenshot_file(const fs::path& folder,
                                                          std::span<const std::uint8_t> png,
                                                          std::time_t now) {
  const fs::path target = folder / "QEL";
  std::error_code ec;
  // A folder that already exists is not an error here, so this runs before each save without a
  // check.
  fs::create_directories(target, ec);
  if (ec) return std::unexpected("无法创建保存目录：" + ec.message());

  std::tm local{};
  // localtime_r fills the caller's own struct, whereas localtime shares one buffer between
  // threads. Local time can repeat when clocks go back; the counter below settles such clashes
  // too.
  localtime_r(&now, &local);
  char stamp[32] = {};
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string stem = std::string("qel-screenshot-") + stamp;
  const mode_t mode = new_file_mode();
  // Two saves within a second share the stamp: the later one takes the next free counter.
  for (int n = 1; n <= kMaxNameTries; ++n) {
    // The first try has no counter: "qel-screenshot-20250131-094502.png", then the same stem with
    // "-2", "-3" and so on.
    const fs::path file =
        target / (n == 1 ? stem + ".png" : stem + "-" + std::to_string(n) + ".png");
    // The write itself reports a taken name. A separate check beforehand could be outdated by
    // another process before the file is made.
    auto written = write_new_file(file, png, mode);
    if (written) return file;
    // Only a taken name is worth another try; a full disk or a missing permission would fail under
    // the next name as well.
    if (written.error().kind != NewFileFailure::AlreadyExists) {
      return std::unexpected("保存截图失败：" + written.error().error.message());
    }
  }
  return std::unexpected("保存截图失败：" + std::to_string(kMaxNameTries) +
                         " files of that second exist");
}

Result<nlohmann::ordered_json> latest_screenshot(const AppHandle& app) {
  auto shot = latest(app);
  // Having no screenshot yet is a normal state for the panel, so it gets a null result and not an
  // error.
  if (!shot) return nullptr;
  auto out = nlohmann::ordered_json::object();
  // An image without its base64 text still reports its size, with an empty string in place of the
  // picture.
  out["png"] = shot->png_base64 ? *shot->png_base64 : std::string();
  out["width"] = shot->width;
  out["height"] = shot->height;
  return out;
}

Result<json> save_latest_screenshot(const AppHandle& app) {
  auto shot = latest(app);
  if (!shot || !shot->png) return fail("没有可保存的截图");
  const auto& folders = services(app).folders;
  // Pictures comes first and Documents is the fallback. Without a folder service both steps leave
  // the optional empty, and the save fails below.
  std::optional<fs::path> folder = folders ? folders->pictures() : std::nullopt;
  if (!folder) folder = folders ? folders->documents() : std::nullopt;
  if (!folder)
    return fail("无法确定图片保存目录：neither a Pictures nor a Documents folder is set");
  // The stored PNG bytes are written as they are, without encoding the image again.
  auto saved = save_screenshot_file(*folder, *shot->png, std::time(nullptr));
  if (!saved) return fail(saved.error());
  return path_text(*saved);
}

Result<json> preview_init(const AppHandle& app) {
  auto shot = latest(app);
  if (!shot || !shot->png_base64) return fail("没有待预览的截图");
  if (!app->has_window("preview")) return fail("预览窗口不存在");
  // The page hears the image after this reply.
  runtime().post(
      [app, png = shot->png_base64] {
        // The closure carries the image text itself, so a preview_discard that runs before it does
        // not take the picture away.
        if (auto sent = app->emit_to("preview", "preview-init", json{{"png", *png}}); !sent) {
          show_toast(app, ToastLevel::Error, "预览图片发送失败：" + sent.error().message());
        }
      },
      "send preview image");
  return nullptr;
}

Result<json> preview_ready(const AppHandle& app) {
  return on_main_thread<json>(app, [app]() -> Result<json> {
    // Checked inside the main-thread step, where the window is used, because it could be destroyed
    // between the command's arrival and this step.
    if (!app->has_window("preview")) return fail("预览窗口不存在");
    if (auto shown = app->show_window("preview"); !shown) return std::unexpected(shown.error());
    if (auto focused = app->focus_window("preview"); !focused)
      return std::unexpected(focused.error());
    return nullptr;
  });
}

Result<json> preview_copy(const AppHandle& app) {
  auto shot = latest(app);
  if (!shot || !shot->png) return fail("没有待复制的截图");
  // The clipboard helper takes raw RGBA pixels with their size, while only the PNG is at hand, so
  // it is decoded for each copy.
  auto image = core::decode_png(*shot->png);
  if (!image) return fail(image.error());
  const std::vector<std::uint8_t> rgba(image->pixels().begin(), image->pixels().end());
  if (auto copied = copy_image_to_clipboard(app, rgba, image->width(), image->height()); !copied) {
    return fail(copied.error().message());
  }
  return nullptr;
}

Result<json> preview_discard(const AppHandle& app) {
  // The image goes first, so that a save or copy arriving before the window is destroyed already
  // finds nothing. The window follows in a posted step, and the reply does not wait for it.
  app_state(app).latest_image.set(std::nullopt);
  (void)app->post([app] { destroy_preview_window(app); });
  return nullptr;
}

}  // namespace qel::app
