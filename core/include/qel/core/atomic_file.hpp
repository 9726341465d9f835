// The one way files are written whole: a temporary file beside the target (`<target>.tmp-XXXXXX`),
// written, flushed to disk and renamed into place, so a crash, a kill or a full disk never leaves a
// truncated file under the target's name. Missing parent folders are created.
//
// Errors read "<system message> (os error N)"; on every failure the temporary file is removed.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "qel/core/error.hpp"

namespace qel {

// Replaces `target` with `bytes`. A target that is a symbolic link stays a link: the file it
// points to is replaced (a dangling link gets its file created). The replaced file keeps its mode
// (and, when run as root, its owner) unless that mode denies the owner reading or writing, in
// which case owner read+write are added back; a new file gets `mode_if_new` exactly (no umask).
Result<void> write_file_atomically(const std::filesystem::path& target,
                                   std::span<const std::byte> bytes, mode_t mode_if_new);

inline Result<void> write_file_atomically(const std::filesystem::path& target,
                                          std::string_view text, mode_t mode_if_new) {
  return write_file_atomically(target, std::as_bytes(std::span(text)), mode_if_new);
}
inline Result<void> write_file_atomically(const std::filesystem::path& target,
                                          std::span<const std::uint8_t> bytes, mode_t mode_if_new) {
  return write_file_atomically(target, std::as_bytes(bytes), mode_if_new);
}

enum class NewFileFailure {
  AlreadyExists,  // the name is taken (by a file, folder or link): try another name
  Other,
};

struct NewFileError {
  NewFileFailure kind = NewFileFailure::Other;
  Error error;
};

// Creates `target` holding `bytes`, never replacing anything that has the name: the file appears
// complete under its name or not at all. Mode `mode` exactly (no umask).
std::expected<void, NewFileError> write_new_file(const std::filesystem::path& target,
                                                 std::span<const std::byte> bytes, mode_t mode);

inline std::expected<void, NewFileError> write_new_file(const std::filesystem::path& target,
                                                        std::span<const std::uint8_t> bytes,
                                                        mode_t mode) {
  return write_new_file(target, std::as_bytes(bytes), mode);
}

// Where a chain of symbolic links at `path` ends (the path itself when it is no link), followed
// one link at a time so that a dangling link still names the file it would create.
Result<std::filesystem::path> follow_links(const std::filesystem::path& path);

// Deletes the temporary files a killed write of `target` left beside it (or beside the file a
// link at `target` points to): regular files named `<name>.tmp-` and six letters or digits.
// Gives how many were removed; a missing folder removes none.
Result<std::size_t> remove_stale_temp_files(const std::filesystem::path& target);

}  // namespace qel
