// The XDG autostart entry and user folders as services of the program.
#include "qel/os/autostart.hpp"
#include "qel/os/folders.hpp"

namespace qel::os {
namespace {

// Holds no state: each call goes straight to the free functions, so the outcome depends on the
// environment and the disk at that moment, and instances are interchangeable.
class XdgAutostart final : public AutostartService {
 public:
  Result<void> set(std::string_view name, Autostart state) override {
    return set_autostart(name, state);
  }
  Result<std::filesystem::path> entry_path(std::string_view name) override {
    return autostart_entry_path(name);
  }
};

// Caches nothing itself; a nullopt from the lookup reaches the caller unchanged.
class XdgFolders final : public KnownFolders {
 public:
  std::optional<std::filesystem::path> pictures() const override { return pictures_dir(); }
  std::optional<std::filesystem::path> documents() const override { return documents_dir(); }
};

}  // namespace

std::shared_ptr<AutostartService> make_autostart() { return std::make_shared<XdgAutostart>(); }

std::shared_ptr<KnownFolders> make_known_folders() { return std::make_shared<XdgFolders>(); }

}  // namespace qel::os
