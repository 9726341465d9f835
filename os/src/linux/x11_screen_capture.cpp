// Screen capture on X11: the root window's pixels of an area, through MIT-SHM (one copy in the
// server, none over the socket), with XGetImage where shared memory is refused (a remote
// display, a container without SysV IPC). Captures use private connections, one each at a time:
// Xlib serialises all threads on one connection, and GDK's belongs to the main thread.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <bit>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qel/os/screen_capture.hpp"
#include "x11_error_trap.hpp"

namespace qel::os {
namespace {

struct DisplayCloser {
  void operator()(Display* d) const noexcept { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

struct ImageDestroyer {
  void operator()(XImage* image) const noexcept { XDestroyImage(image); }
};
using ImagePtr = std::unique_ptr<XImage, ImageDestroyer>;

// One channel of a pixel value under `mask`, scaled to 8 bits.
struct Channel {
  unsigned long mask = 0;
  int shift = 0;
  unsigned long max = 0;

  explicit Channel(unsigned long m) : mask(m) {
    if (mask == 0) return;
    shift = std::countr_zero(mask);
    max = mask >> shift;
  }
  std::uint8_t of(unsigned long pixel) const noexcept {
    if (max == 0) return 0;
    const unsigned long v = (pixel & mask) >> shift;
    return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
  }
};

unsigned long read_pixel(const unsigned char* p, int bytes, int byte_order) noexcept {
  unsigned long v = 0;
  if (byte_order == LSBFirst) {
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  } else {
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  }
  return v;
}

Result<core::RgbaImage> to_rgba(const XImage& image, const Visual& visual) {
  const auto width = static_cast<std::uint32_t>(image.width);
  const auto height = static_cast<std::uint32_t>(image.height);
  auto bytes = core::rgba_byte_count(width, height);
  if (!bytes) return fail("captured image too large");
  std::vector<std::uint8_t> out(*bytes);
  const int bpp = image.bits_per_pixel;
  if (image.format != ZPixmap || (bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32)) {
    return fail("unsupported image format: " + std::to_string(bpp) + " bits a pixel");
  }
  const auto* src = reinterpret_cast<const unsigned char*>(image.data);
  const std::size_t stride = static_cast<std::size_t>(image.bytes_per_line);
  std::uint8_t* dst = out.data();

  // The common case: 32-bit pixels 0x00RRGGBB in the host's byte order.
  const bool host_lsb = std::endian::native == std::endian::little;
  if (bpp == 32 && visual.red_mask == 0xff0000 && visual.green_mask == 0xff00 &&
      visual.blue_mask == 0xff && (image.byte_order == LSBFirst) == host_lsb) {
    for (std::uint32_t y = 0; y < height; ++y) {
      const unsigned char* row = src + stride * y;
      for (std::uint32_t x = 0; x < width; ++x) {
        std::uint32_t v;
        std::memcpy(&v, row + std::size_t{x} * 4, 4);
        *dst++ = static_cast<std::uint8_t>(v >> 16);
        *dst++ = static_cast<std::uint8_t>(v >> 8);
        *dst++ = static_cast<std::uint8_t>(v);
        *dst++ = 255;
      }
    }
  } else {
    const Channel r(visual.red_mask), g(visual.green_mask), b(visual.blue_mask);
    const int step = bpp / 8;
    for (std::uint32_t y = 0; y < height; ++y) {
      const unsigned char* row = src + stride * y;
      for (std::uint32_t x = 0; x < width; ++x) {
        const unsigned long v = read_pixel(row + std::size_t{x} * step, step, image.byte_order);
        *dst++ = r.of(v);
        *dst++ = g.of(v);
        *dst++ = b.of(v);
        *dst++ = 255;
      }
    }
  }
  return std::move(*core::RgbaImage::from_pixels(width, height, std::move(out)));
}

// A shared-memory image: the segment is marked for removal as soon as the server has attached
// it, so it goes with the process whatever happens.
class ShmImage {
 public:
  ShmImage() = default;
  ShmImage(const ShmImage&) = delete;
  ShmImage& operator=(const ShmImage&) = delete;
  ~ShmImage() {
    if (attached_) {
      XShmDetach(display_, &info_);
      XSync(display_, False);
    }
    if (image_) {
      image_->data = nullptr;  // neither the segment nor the segment record is Xlib's to free
      image_->obdata = nullptr;
      XDestroyImage(image_);
    }
    if (info_.shmaddr && info_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(info_.shmaddr);
    if (info_.shmid >= 0 && !removed_) shmctl(info_.shmid, IPC_RMID, nullptr);
  }

  // False when shared memory cannot be used here; the caller falls back to XGetImage.
  bool create(Display* display, Visual* visual, int depth, std::uint32_t width,
              std::uint32_t height, x11::ErrorTrap& trap) {
    display_ = display;
    width_ = width;
    height_ = height;
    image_ = XShmCreateImage(display, visual, static_cast<unsigned>(depth), ZPixmap, nullptr,
                             &info_, width, height);
    if (!image_) return false;
    const std::size_t size = static_cast<std::size_t>(image_->bytes_per_line) * image_->height;
    info_.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (info_.shmid < 0) return false;
    info_.shmaddr = static_cast<char*>(shmat(info_.shmid, nullptr, 0));
    if (info_.shmaddr == reinterpret_cast<char*>(-1)) return false;
    image_->data = info_.shmaddr;
    info_.readOnly = False;
    if (!XShmAttach(display, &info_)) return false;
    attached_ = !trap.sync_and_take().has_value();
    shmctl(info_.shmid, IPC_RMID, nullptr);
    removed_ = true;
    return attached_;
  }

  bool fits(std::uint32_t width, std::uint32_t height) const noexcept {
    return width == width_ && height == height_;
  }
  XImage* image() const noexcept { return image_; }

 private:
  Display* display_ = nullptr;
  XImage* image_ = nullptr;
  XShmSegmentInfo info_{0, -1, nullptr, False};
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  bool attached_ = false;
  bool removed_ = false;
};

// One private connection with its error trap and its last shared-memory image, used by one
// capture at a time.
class Connection {
 public:
  explicit Connection(DisplayPtr display) : display_(std::move(display)), trap_(display_.get()) {}

  Result<core::RgbaImage> grab(const ScreenArea& area) {
    Display* d = display_.get();
    const Window root = DefaultRootWindow(d);
    XWindowAttributes attrs{};
    if (!XGetWindowAttributes(d, root, &attrs) || !attrs.visual) {
      (void)trap_.sync_and_take();
      return fail("cannot read the root window's attributes");
    }
    const std::int64_t right = std::int64_t{area.x} + area.width;
    const std::int64_t bottom = std::int64_t{area.y} + area.height;
    if (area.x < 0 || area.y < 0 || right > attrs.width || bottom > attrs.height) {
      return fail("area " + std::to_string(area.width) + "x" + std::to_string(area.height) + "+" +
                  std::to_string(area.x) + "+" + std::to_string(area.y) +
                  " is not on the screen (" + std::to_string(attrs.width) + "x" +
                  std::to_string(attrs.height) + ")");
    }
    if (XImage* shm = shared_image(attrs, area)) {
      const Bool got = XShmGetImage(d, root, shm, area.x, area.y, AllPlanes);
      auto error = trap_.sync_and_take();
      if (got && !error) return to_rgba(*shm, *attrs.visual);
      return fail("XShmGetImage failed: " + error.value_or("no image"));
    }
    ImagePtr image(XGetImage(d, root, area.x, area.y, area.width, area.height, AllPlanes, ZPixmap));
    auto error = trap_.sync_and_take();
    if (!image || error) return fail("XGetImage failed: " + error.value_or("no image"));
    return to_rgba(*image, *attrs.visual);
  }

 private:
  // The segment of the last capture when it has the size (a scrolling capture grabs the same
  // monitor again and again), else a new one; nothing once the server refused shared memory.
  XImage* shared_image(const XWindowAttributes& attrs, const ScreenArea& area) {
    if (shm_refused_) return nullptr;
    if (shm_ && shm_->fits(area.width, area.height)) return shm_->image();
    shm_.reset();
    if (!XShmQueryExtension(display_.get())) {
      shm_refused_ = true;
      return nullptr;
    }
    auto made = std::make_unique<ShmImage>();
    if (!made->create(display_.get(), attrs.visual, attrs.depth, area.width, area.height, trap_)) {
      (void)trap_.sync_and_take();  // a refused attach is not this capture's error
      shm_refused_ = true;
      return nullptr;
    }
    shm_ = std::move(made);
    return shm_->image();
  }

  DisplayPtr display_;
  x11::ErrorTrap trap_;            // goes before the connection closes
  std::unique_ptr<ShmImage> shm_;  // goes before the trap
  bool shm_refused_ = false;
};

// Connections are kept open and shared out one capture at a time: opening and closing one per
// capture races inside libXext, whose per-extension display lists other threads (GDK's cairo on
// the main thread) read without its lock.
class X11ScreenCapture final : public ScreenCapture {
 public:
  Result<core::RgbaImage> capture(const ScreenArea& area) override {
    if (area.width == 0 || area.height == 0) return fail("empty capture area");
    auto connection = acquire();
    if (!connection) return fail(connection.error());
    auto image = (*connection)->grab(area);
    release(std::move(*connection));
    return image;
  }

 private:
  static constexpr std::size_t kMaxConnections = 4;  // monitors captured side by side

  Result<std::unique_ptr<Connection>> acquire() {
    std::unique_lock lock(mutex_);
    idle_cv_.wait(lock, [this] { return !idle_.empty() || open_ < kMaxConnections; });
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
    ++open_;
    lock.unlock();
    DisplayPtr display(XOpenDisplay(nullptr));
    if (!display) {
      lock.lock();
      --open_;
      idle_cv_.notify_one();
      return fail("cannot open the X display");
    }
    return std::make_unique<Connection>(std::move(display));
  }

  void release(std::unique_ptr<Connection> connection) {
    {
      std::lock_guard lock(mutex_);
      idle_.push_back(std::move(connection));
    }
    idle_cv_.notify_one();
  }

  std::mutex mutex_;  // guards idle_ and open_; never held across an Xlib call
  std::condition_variable idle_cv_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t open_ = 0;
};

}  // namespace

std::shared_ptr<ScreenCapture> make_screen_capture() {
  return std::make_shared<X11ScreenCapture>();
}

}  // namespace qel::os
