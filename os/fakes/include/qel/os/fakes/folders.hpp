// Stand-in for the known folders, for tests.
#pragma once

#include <filesystem>
#include <optional>

#include "qel/os/folders.hpp"

namespace qel::os {

// Fixed folders; nothing means "cannot be resolved".
class FakeFolders final : public KnownFolders {
 public:
  FakeFolders(std::optional<std::filesystem::path> pictures,
              std::optional<std::filesystem::path> documents)
      : pictures_(std::move(pictures)), documents_(std::move(documents)) {}
  std::optional<std::filesystem::path> pictures() const override { return pictures_; }
  std::optional<std::filesystem::path> documents() const override { return documents_; }

 private:
  std::optional<std::filesystem::path> pictures_;
  std::optional<std::filesystem::path> documents_;
};

}  // namespace qel::os
