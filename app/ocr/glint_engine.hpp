// The built-in engine as the application uses it: one pipeline per process in a shared slot,
// built on first use (models downloaded and verified into the cache), tall images in bands.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <glintocr/config.hpp>
#include <glintocr/image.hpp>
#include <glintocr/model.hpp>
#include <glintocr/pipeline.hpp>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace qel::app {

// The engine's profile. Its files can be obtained and their digests are pinned here.
inline constexpr std::string_view kGlintProfileName = glintocr::kPinnedProfileName;

// The engine's thread budget: the detector's intra-op threads, and as many recognition runs at
// once, one thread each. A region OCR is started by the user, who waits for it, so it may use the
// machine's cores, up to eight: a full screen of small text took 1.2 s to recognise with four runs
// and 0.66 s with eight; twelve gained little more (bench/ocr_app_bench --threads compares).
// One line's tensors spread badly over an operator's threads, so lines run concurrently instead.
// Batching lines into one tensor was slower at every size tried, even for lines of equal width
// (--rec-batch): the larger tensors cost more per column than the runs they save.
// A region of one line reads it on up to four threads, through a second session of the model
// (resident memory after loading 83 -> 98 MB): a single line on one thread took 1.6 times as
// long, on eight threads no less than on four (and under load, twice as long in the program).
// Two lines or more run at once, one thread each (a paragraph of six lines: 230 ms one after
// another on eight threads, 111 ms at once).
inline constexpr unsigned kGlintMaxThreads = 8;
inline constexpr std::uint64_t kGlintRecRunThreads = 1;
inline constexpr std::uint64_t kGlintRecLoneRunMaxThreads = 4;

// min(hardware threads, kGlintMaxThreads), at least 1.
unsigned glint_thread_budget();

// A detector input of more pixels than 1920 x 544 runs in horizontal strips of bodies up to that
// size with 160 rows of context on each side: a 1920 x 1080 screen is two runs of 704 of its
// 1088 rows, an 800 x 1800 band two of 1056 of its 1792. The model's live tensors follow the
// strip: 153 instead of 233 MiB for a full screen. Its channel attention averages over the rows
// it sees, so a strip's map is near the whole one's, not equal to it: on the image set
// (bench/ocr_vs_tesseract.py) the error rate moved from 0.0100 to 0.0097, with 96 rows of
// context to 0.0119 and with 256 to 0.0106.
inline constexpr std::uint64_t kGlintDetStripMaxPixels = std::uint64_t{1920} * 544;
inline constexpr std::uint32_t kGlintDetStripOverlapRows = 160;

// The widest recognition input (a crop resized to the model's 48 rows).
inline constexpr std::uint32_t kGlintRecMaxWidthPx = 16384;

inline constexpr std::uint64_t kGlintRecBatchSize = 1;

inline constexpr std::uint32_t kGlintBandRowsPx = 1800;
inline constexpr std::uint32_t kGlintBandStepPx = 1620;
inline constexpr std::uint32_t kGlintBandMarginPx = 90;

using OcrLines = std::expected<std::vector<std::string>, std::string>;

struct RecognizedLine {
  std::string text;  // trimmed of White_Space, never empty
  float y = 0.0f;    // vertical centre of the quad in the recognised image's rows
};

// Items in order, trimmed; blank ones dropped. y is the mean of the smallest and largest corner
// y (NaN ignored), 0 when the smallest is not finite.
std::vector<RecognizedLine> to_recognized_lines(const std::vector<glintocr::OcrItem>& items);

using LineRecognizer = std::function<std::expected<std::vector<RecognizedLine>, std::string>(
    const glintocr::RgbImage&)>;

// The whole image when it is at most 1800 rows high; otherwise bands of 1800 rows, 1620 apart,
// each line kept by the band whose window holds its centre. The first error ends the call.
OcrLines recognize_in_bands(const glintocr::RgbImage& image, const LineRecognizer& recognize);

// One run of the pipeline on `image`: its lines, or "GlintOCR 识别失败：{e}". The run's stage
// times go to the debug log and, when given, to *timings.
std::expected<std::vector<RecognizedLine>, std::string> glintocr_recognize(
    const glintocr::OcrPipeline& pipeline, const glintocr::RgbImage& image,
    glintocr::OcrTimings* timings = nullptr);

// The configuration of the application's engine over the files in `models_dir`, using `threads`
// threads at most (glint_thread_budget() in the program).
glintocr::OcrConfig glint_engine_config(const std::filesystem::path& models_dir,
                                        const glintocr::ModelProfile& profile,
                                        std::uint64_t threads);

// Runs `body` holding `engine_lock` for its whole run. An exception escaping it becomes
// "GlintOCR 识别失败：{e}" for this call only; the lock and the engine stay usable.
OcrLines run_with_engine_lock(std::mutex& engine_lock, const std::function<OcrLines()>& body);

// The image the engine reads: decoded, prescaled without a width limit (a failed prescale is
// logged and the decoded image used), alpha dropped. "无法解码截图：{e}" when undecodable.
std::expected<glintocr::RgbImage, std::string> prepare_glint_image(
    std::span<const std::uint8_t> png);

// After an image's runs: the engine's kept tensor blocks and the C allocator's free pages go back
// to the system. Some milliseconds; run_glintocr calls it.
void release_run_memory();

// The built-in engine on PNG bytes: prescaled, recognised whole or in bands. Blocking; builds
// the engine on first use (possibly downloading its models). Never throws.
OcrLines run_glintocr(std::span<const std::uint8_t> png, const std::filesystem::path& models_dir);

}  // namespace qel::app
