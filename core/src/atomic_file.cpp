/*
 * Replaces or creates a file so that a reader finds either the old content or the complete new
 * one, never a half-written file. Both writers create the missing parent folders, fill a temporary
 * file beside the target, flush it to disk and only then give it the target's name, and finally
 * sync the folder. They differ in that last naming step: one replaces what is there, the other
 * fails when the name is taken. An early return destroys the temporary file object, which unlinks
 * the file, while leftovers of a killed process are found again by their name pattern.
 */
#include "qel/core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "qel/core/os_error.hpp"
#include "qel/core/unique_fd.hpp"

namespace qel {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTempInfix = ".tmp-";
constexpr std::size_t kTempSuffixChars = 6;  // mkstemp's XXXXXX
constexpr int kMaxLinkHops = 40;             // the kernel's own limit for a path

std::unexpected<Error> os_fail(int code) { return fail(os_error_text(code)); }

Result<void> create_parent(const fs::path& path) {
  const fs::path parent = path.parent_path();
  if (parent.empty()) return {};
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return os_fail(ec.value());
  return {};
}

// A written temporary file that is unlinked unless the caller keeps it.
class TempFile {
 public:
  // Emptying the source's path hands over the duty to unlink; otherwise the moved-from object
  // would delete the file on destruction.
  TempFile(TempFile&& other) noexcept
      : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, {})) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  // The temporary file is put in the target's own folder because a rename cannot cross file
  // systems. For "a.txt" the template is "a.txt.tmp-XXXXXX", and mkostemp overwrites the X's in
  // the buffer, so the real name is read back from there.
  static Result<TempFile> create(const fs::path& target) {
    std::string name = target.native();
    name += kTempInfix;
    name.append(kTempSuffixChars, 'X');
    std::vector<char> tmpl(name.begin(), name.end());
    tmpl.push_back('\0');
    UniqueFd fd(::mkostemp(tmpl.data(), O_CLOEXEC));
    if (!fd) return os_fail(errno);
    return TempFile(std::move(fd), fs::path(tmpl.data()));
  }

  // Sets the mode (and owner), writes everything, flushes it to disk and closes.
  Result<void> fill(std::span<const std::byte> bytes, mode_t mode,
                    std::optional<std::pair<uid_t, gid_t>> owner) {
    // mkostemp creates the file readable by its owner alone; fchmod sets the exact mode, which the
    // umask does not reduce.
    if (::fchmod(fd_.get(), mode) != 0) return os_fail(errno);
    // Only root can give a file away; it does so to keep a user's file theirs.
    if (owner && ::fchown(fd_.get(), owner->first, owner->second) != 0) return os_fail(errno);
    const std::byte* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      // A write may take fewer bytes than asked, so the pointer and the remaining count advance by
      // what was really written.
      const ssize_t n = ::write(fd_.get(), p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return os_fail(errno);
      }
      // Without this, a write that accepts nothing would repeat forever.
      if (n == 0) return os_fail(EIO);
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    // The data must be on disk before the rename, or a crash could leave the target's name on an
    // empty or partial file.
    if (::fsync(fd_.get()) != 0) return os_fail(errno);
    return fd_.close();
  }

  const fs::path& path() const { return path_; }
  // The file now lives under another name (renamed): nothing to remove.
  void forget() { path_.clear(); }

 private:
  TempFile(UniqueFd fd, fs::path path) : fd_(std::move(fd)), path_(std::move(path)) {}

  UniqueFd fd_;
  fs::path path_;
};

// Makes a rename or link in `path`'s folder durable; a failure loses nothing already written.
void sync_parent(const fs::path& path) {
  const fs::path parent = path.parent_path();
  UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
}

// Exact on length, prefix and suffix, so that clean-up spares similar names: for "a.txt",
// "a.txt.tmp-Ab3x9Z" matches (5 + 5 + 6 characters), while "a.txt.tmp-notes" is one character
// short.
bool is_temp_name_of(std::string_view name, std::string_view target_name) {
  if (name.size() != target_name.size() + kTempInfix.size() + kTempSuffixChars) return false;
  if (!name.starts_with(target_name)) return false;
  name.remove_prefix(target_name.size());
  if (!name.starts_with(kTempInfix)) return false;
  name.remove_prefix(kTempInfix.size());
  for (char c : name) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

}  // namespace

// Resolves links in the last path component so that a write replaces the file behind a link and
// not the link itself. A path that does not exist counts as no link, so a dangling link yields the
// place it points to. Forty links in a row are followed; one more gives ELOOP.
Result<fs::path> follow_links(const fs::path& path) {
  fs::path current = path;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(current, ec))) return current;
    fs::path next = fs::read_symlink(current, ec);
    if (ec) return os_fail(ec.value());
    // A relative link is meant from the folder that holds it: "cfg/a" pointing to "../b" becomes
    // "cfg/../b".
    current = next.is_absolute() ? next : current.parent_path() / next;
  }
  return os_fail(ELOOP);
}

Result<void> write_file_atomically(const fs::path& target, std::span<const std::byte> bytes,
                                   mode_t mode_if_new) {
  auto path = follow_links(target);
  if (!path) return fail(path.error());
  if (auto made = create_parent(*path); !made) return made;

  mode_t mode = mode_if_new;
  std::optional<std::pair<uid_t, gid_t>> owner;
  struct stat st {};
  if (::stat(path->c_str(), &st) == 0) {
    // An existing file's permission bits win over mode_if_new; 0444, for example, becomes 0644
    // with the next line.
    mode = st.st_mode & 07777;
    // A mode that locks the owner out (a file made unreadable) is not carried over.
    mode |= S_IRUSR | S_IWUSR;
    if (::geteuid() == 0) owner = std::pair{st.st_uid, st.st_gid};
  } else if (errno != ENOENT) {
    return os_fail(errno);
  }

  auto tmp = TempFile::create(*path);
  if (!tmp) return fail(tmp.error());
  if (auto filled = tmp->fill(bytes, mode, owner); !filled) return filled;
  if (::rename(tmp->path().c_str(), path->c_str()) != 0) return os_fail(errno);
  // After the rename the temporary name is gone, so the destructor must no longer try to unlink
  // it.
  tmp->forget();
  sync_parent(*path);
  return {};
}

std::expected<void, NewFileError> write_new_file(const fs::path& target,
                                                 std::span<const std::byte> bytes, mode_t mode) {
  auto other = [](Error e) {
    return std::unexpected(NewFileError{NewFileFailure::Other, std::move(e)});
  };
  if (auto made = create_parent(target); !made) return other(made.error());
  auto tmp = TempFile::create(target);
  if (!tmp) return other(tmp.error());
  if (auto filled = tmp->fill(bytes, mode, std::nullopt); !filled) return other(filled.error());

  // Renaming without replacing publishes the complete file in one step; a file system without
  // that flag gets a hard link, which fails on a taken name just the same.
  int rc = ::renameat2(AT_FDCWD, tmp->path().c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
  if (rc == 0) {
    tmp->forget();
  } else if (errno == EINVAL || errno == ENOSYS) {
    // A hard link leaves the file under both names. The temporary one is deliberately not
    // forgotten, so the destructor removes it and the target stays.
    rc = ::link(tmp->path().c_str(), target.c_str());
  }
  if (rc != 0) {
    const int code = errno;
    const auto kind = code == EEXIST ? NewFileFailure::AlreadyExists : NewFileFailure::Other;
    return std::unexpected(NewFileError{kind, Error(os_error_text(code))});
  }
  sync_parent(target);
  return {};
}

// Returns how many files were removed; a missing folder counts as zero. Links are resolved first
// because the writer that replaces files puts its temporary file beside the resolved target.
Result<std::size_t> remove_stale_temp_files(const fs::path& target) {
  auto path = follow_links(target);
  if (!path) return fail(path.error());
  const fs::path folder = path->parent_path().empty() ? fs::path(".") : path->parent_path();
  const std::string name = path->filename().native();
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec == std::errc::no_such_file_or_directory) return 0;
  std::size_t removed = 0;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!is_temp_name_of(it->path().filename().native(), name)) continue;
    std::error_code kind_ec;
    // The entry's own status is checked, so a link or folder that happens to bear such a name
    // stays.
    if (!fs::is_regular_file(it->symlink_status(kind_ec))) continue;
    std::error_code rm_ec;
    // A file that vanished in the meantime gives false without an error and is simply not counted.
    if (fs::remove(it->path(), rm_ec)) ++removed;
    if (rm_ec) return os_fail(rm_ec.value());
  }
  if (ec) return os_fail(ec.value());
  return removed;
}

}  // namespace qel
