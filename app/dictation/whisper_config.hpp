// The transcription configuration: endpoint, key and model resolved afresh at every use from the
// environment, the developer file "qel-dev.env", the settings and the credential store; and the
// key's two commands.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/app_types.hpp"
#include "app/core/runtime.hpp"
#include "app/core/settings.hpp"
#include "qel/core/error.hpp"

namespace qel::os {
class CredentialStore;
}

namespace qel::app {

inline constexpr std::string_view kWhisperKeyEntry = "whisper-key";
inline constexpr std::string_view kDefaultWhisperModel = "Systran/faster-whisper-small";
inline constexpr std::string_view kTranscriptionPath = "/v1/audio/transcriptions";
inline constexpr std::string_view kDevEnvFileName = "qel-dev.env";

// Exists only when a key exists. `key` is a secret: never logged, shown or put in an error.
struct WhisperConfig {
  std::string endpoint;
  std::string key;
  std::string model;
};

using DevOverrides = std::map<std::string, std::string, std::less<>>;
// Reads one environment variable; nothing when unset.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
std::optional<std::string> process_env(const char* name);

// The lines of one developer file added to `into`: "name = value", trimmed, later names
// replacing earlier ones; blank lines, "#" lines and lines without "=" skipped.
void parse_dev_env(std::string_view text, DevOverrides& into);

// The overrides: "qel-dev.env" from each folder in order (unreadable or non-UTF-8 files
// skipped), then QEL_WHISPER_URL, QEL_WHISPER_KEY and QEL_WHISPER_MODEL from the environment when
// they are valid UTF-8 and not blank.
DevOverrides load_dev_env(std::span<const std::filesystem::path> folders,
                          const EnvReader& env = process_env);

// The program's folders: the executable's, its "QEL" subfolder, the per-user configuration folder.
std::vector<std::filesystem::path> dev_env_folders(const AppHandle& app);
DevOverrides load_dev_env(const AppHandle& app);

// `name` from the developer files (and for the three transcription names the environment), when
// not blank.
std::optional<std::string> config_value(const AppHandle& app, std::string_view name);

// The key: QEL_WHISPER_KEY of the overrides whatever it holds, else the stored "whisper-key" when
// not empty. A key with control characters other than tab is refused (no key) wherever it came
// from: it would break the request header.
std::optional<std::string> read_whisper_key(const DevOverrides& overrides,
                                            qel::os::CredentialStore* store);
std::optional<std::string> read_whisper_key(const AppHandle& app);

// Endpoint and model for `key`: QEL_WHISPER_URL / QEL_WHISPER_MODEL when named (even empty),
// else the settings; a blank base is the built-in address; a base without "/v1/" gets the
// transcription path; a blank model is the default.
WhisperConfig resolve_whisper_config(const DevOverrides& overrides, std::string key,
                                     const Settings& settings);
std::optional<WhisperConfig> load_whisper_config(const AppHandle& app, const Settings& settings);

// load_whisper_config on the blocking pool with a copy of the current settings. A job that
// failed to run gives nothing.
Task<std::optional<WhisperConfig>> whisper_config_job(AppHandle app);

// Commands. voice_key_save stores the trimmed key (a blank one as an empty secret) and answers
// null or the store's message; voice_key_clear deletes the entry and always answers null.
Result<nlohmann::json> voice_key_save(const AppHandle& app, std::string_view key);
Result<nlohmann::json> voice_key_clear(const AppHandle& app);

}  // namespace qel::app
