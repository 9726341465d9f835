/*
 * Gathers the transcription endpoint, key and model from layered sources and edits the stored key.
 * load_dev_env merges the developer files and then the environment into one map, where a later
 * source replaces an earlier one; read_whisper_key and resolve_whisper_config both draw on that
 * map before turning to the credential store or the settings. Nothing is cached here, so a saved
 * key or an edited file counts from the next load. Loading reads files and the store, which is why
 * whisper_config_job moves it off the awaiting task's thread.
 */
#include "app/dictation/whisper_config.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "app/core/app_state.hpp"
#include "app/core/diag.hpp"
#include "app/core/lifecycle.hpp"
#include "app/core/services.hpp"
#include "app/dictation/text_rules.hpp"
#include "qel/core/utf8.hpp"
#include "qel/os/credential_store.hpp"
#include "qel/shell/shell.hpp"

namespace qel::app {

namespace fs = std::filesystem;

namespace {

constexpr const char* kEnvNames[] = {"QEL_WHISPER_URL", "QEL_WHISPER_KEY", "QEL_WHISPER_MODEL"};

// An empty file gives an empty string, not nullopt: inserting no characters sets the fail bit on
// `text`, and only `in` is checked.
std::optional<std::string> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

// The view points into `map`, so it must not outlive the map or a replacement of that entry.
std::optional<std::string_view> lookup(const DevOverrides& map, std::string_view name) {
  auto it = map.find(name);
  if (it == map.end()) return std::nullopt;
  return std::string_view(it->second);
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// Only the first "=" splits a line: "A = b=c" stores "b=c" under "A". "A=" stores an empty value,
// which lookup still reports as present.
void parse_dev_env(std::string_view text, DevOverrides& into) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without the npos case, end + 1 would wrap to 0 and the last line would be parsed forever.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    line = trim_white_space(line);  // also the "\r" of a "\r\n" break
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(trim_white_space(line.substr(0, eq)));
    into.insert_or_assign(std::move(name), std::string(trim_white_space(line.substr(eq + 1))));
  }
}

DevOverrides load_dev_env(std::span<const fs::path> folders, const EnvReader& env) {
  DevOverrides map;
  for (const auto& folder : folders) {
    auto text = read_file(folder / kDevEnvFileName);
    if (!text || !qel::is_valid_utf8(*text)) continue;
    parse_dev_env(*text, map);
  }
  for (const char* name : kEnvNames) {
    auto value = env(name);
    if (!value || !qel::is_valid_utf8(*value)) continue;
    const std::string_view trimmed = trim_white_space(*value);
    // A blank variable leaves the files' value in place, whereas an empty value in a later file
    // replaces an earlier one.
    if (trimmed.empty()) continue;
    map.insert_or_assign(name, std::string(trimmed));
  }
  return map;
}

// The order sets precedence: load_dev_env lets later folders win, so the per-user folder overrides
// those beside the executable. If the link cannot be read, only the per-user folder is left.
std::vector<fs::path> dev_env_folders(const AppHandle& app) {
  std::vector<fs::path> folders;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) {
    folders.push_back(exe.parent_path());
    folders.push_back(exe.parent_path() / "QEL");
  }
  if (app) {
    if (auto user = app->config_dir()) folders.push_back(*user);
  }
  return folders;
}

DevOverrides load_dev_env(const AppHandle& app) {
  const auto folders = dev_env_folders(app);
  return load_dev_env(folders);
}

std::optional<std::string> config_value(const AppHandle& app, std::string_view name) {
  const DevOverrides map = load_dev_env(app);
  auto value = lookup(map, name);
  if (!value || is_blank(*value)) return std::nullopt;
  // Copied because the view refers to the local map.
  return std::string(*value);
}

std::optional<std::string> read_whisper_key(const DevOverrides& overrides,
                                            qel::os::CredentialStore* store) {
  // A named override settles the matter: an empty one is returned as an empty key, and a refused
  // one does not fall back to the store.
  if (auto key = lookup(overrides, "QEL_WHISPER_KEY")) {
    if (has_header_breaking_chars(*key)) {
      write_diag("dict", "QEL_WHISPER_KEY refused: it holds control characters");
      return std::nullopt;
    }
    return std::string(*key);
  }
  if (!store) return std::nullopt;
  auto stored = store->read(kCredentialService, kWhisperKeyEntry);
  // Here an empty secret means no key, which is how a blank key saved by voice_key_save reads
  // back.
  if (!stored || !*stored || (*stored)->empty()) return std::nullopt;
  if (has_header_breaking_chars(**stored)) {
    write_diag("dict", "stored whisper-key refused: it holds control characters");
    return std::nullopt;
  }
  return std::move(**stored);
}

std::optional<std::string> read_whisper_key(const AppHandle& app) {
  return read_whisper_key(load_dev_env(app), services(app).credentials.get());
}

WhisperConfig resolve_whisper_config(const DevOverrides& overrides, std::string key,
                                     const Settings& settings) {
  const auto url = lookup(overrides, "QEL_WHISPER_URL");
  const auto model_override = lookup(overrides, "QEL_WHISPER_MODEL");
  std::string_view base = trim_white_space(url ? *url : std::string_view(settings.voice_base_url));
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);

  WhisperConfig config;
  // Reached also by an override that is empty or only slashes; the settings' address is not tried
  // then.
  if (base.empty()) {
    config.endpoint = std::string(kDefaultVoiceBaseUrl) + std::string(kTranscriptionPath);
  } else if (base.find("/v1/") != std::string_view::npos) {
    config.endpoint = std::string(base);
  } else {
    config.endpoint = std::string(base) + std::string(kTranscriptionPath);
  }
  const std::string_view model =
      model_override ? *model_override : std::string_view(settings.voice_model);
  // Blankness only decides on the default; a model name from the settings is otherwise used
  // untrimmed.
  config.model = is_blank(model) ? std::string(kDefaultWhisperModel) : std::string(model);
  config.key = std::move(key);
  return config;
}

std::optional<WhisperConfig> load_whisper_config(const AppHandle& app, const Settings& settings) {
  // One map serves both calls, so key, endpoint and model come from the same reading of the files.
  const DevOverrides overrides = load_dev_env(app);
  auto key = read_whisper_key(overrides, services(app).credentials.get());
  if (!key) return std::nullopt;
  return resolve_whisper_config(overrides, std::move(*key), settings);
}

// `app` is taken by value because a coroutine's reference parameter could dangle once it suspends.
Task<std::optional<WhisperConfig>> whisper_config_job(AppHandle app) {
  Settings copy = app_state(app).settings.with([](const Settings& s) { return clone_settings(s); });
  auto job = [app, copy = std::move(copy)] { return load_whisper_config(app, copy); };
  try {
    co_return co_await runtime().blocking(std::move(job));
  } catch (const boost::system::system_error& e) {
    // Returning nothing here would make a cancelled task look like one without a key.
    if (e.code() == asio::error::operation_aborted) throw;  // the awaiting task unwinds
    co_return std::nullopt;
  } catch (...) {
    co_return std::nullopt;
  }
}

Result<nlohmann::json> voice_key_save(const AppHandle& app, std::string_view key) {
  const std::string_view trimmed = trim_white_space(key);
  // Checked after trimming, so a line break pasted at the end of the key does not cause a refusal.
  if (has_header_breaking_chars(trimmed)) {
    return fail("the key holds control characters and was not saved");
  }
  const auto& store = services(app).credentials;
  if (!store) return fail("no credential store in this session");
  if (auto written = store->write(kCredentialService, kWhisperKeyEntry, trimmed); !written) {
    return fail(written.error().message());
  }
  return nullptr;
}

// An override named QEL_WHISPER_KEY still supplies a key after this.
Result<nlohmann::json> voice_key_clear(const AppHandle& app) {
  if (const auto& store = services(app).credentials) {
    (void)store->remove(kCredentialService, kWhisperKeyEntry);
  }
  return nullptr;
}

}  // namespace qel::app
