// The dictation session: the toggle (start or finish), the upload and delivery of the text, the
// cancel, and the wording of their messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/core/app_types.hpp"
#include "app/core/runtime.hpp"
#include "app/dictation/transcription.hpp"

namespace qel::app {

// The body of one press: guarded by `dictation_busy` (a press that finds it set is dropped),
// then a start, a finish or the "正在识别，请稍候…" toast by the stored phase.
Task<void> toggle_task(AppHandle app, Typing typing);

// The second press's half: the recording stopped, uploaded and delivered.
Task<void> finish_dictation(AppHandle app, Typing typing);

// Supersedes the running session at once: generation + 1, the live part stopped, the recording
// dropped, the phase Idle with "已取消". Nothing is delivered.
void cancel_now(const AppHandle& app);
// The same as a task of the runtime; the caller does not wait.
void cancel_dictation(const AppHandle& app);

// The file in the data folder that holds the recording of the last failed transcription.
inline constexpr std::string_view kFailedRecordingName = "failed-dictation.wav";

// 15 s plus a second per whole second of audio, at most 90 s.
std::chrono::seconds upload_time_limit(std::uint64_t duration_ms);

// The toast of a failed transcription; the service's texts cleaned for display.
std::string upload_error_text(const DictationError& error);

// On the blocking pool: the text on the clipboard (false on any failure), or deliver_text.
Task<bool> copy_text_job(AppHandle app, std::string text);

}  // namespace qel::app
