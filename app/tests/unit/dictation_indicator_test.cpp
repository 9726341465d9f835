// The dictation phase announcement, the recording indicator and the level meter.
#include "app/core/toasts.hpp"
#include "app/dictation/recorder.hpp"
#include "app/dictation/voice_state.hpp"
#include "desk_fixture.hpp"

namespace qel::app {
namespace {

using nlohmann::json;
using qel::shell::Monitor;
using testing::DeskTest;

// Position and size are physical pixels; the scale matters only once a position is turned into a
// logical one, as in the 1.5 case further down.
Monitor primary(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                double scale = 1.0) {
  return Monitor{"m", {x, y}, {w, h}, scale, true};
}

TEST(RecordingIndicator, SitsCentredAHundredFortyPixelsAboveTheBottomEdge) {
  struct Case {
    Monitor monitor;
    qel::shell::PhysicalPosition expected;
  };
  // The expected x is the monitor's left edge plus half of what 100 pixels of indicator leave
  // free, and y is the bottom edge less 140. For the first row that is (1920 - 100) / 2 = 910 and
  // 1080 - 140 = 940. The third row adds its origin to the same numbers: -1920 + 910 = -1010 and
  // 200 + 940 = 1140.
  const Case cases[] = {
      {primary(0, 0, 1920, 1080), {910, 940}},
      {primary(0, 0, 2560, 1440), {1230, 1300}},
      {primary(-1920, 200, 1920, 1080), {-1010, 1140}},
      // Narrower than the indicator: (1 - 100) / 2 truncates toward zero to -49.
      {primary(10, 0, 1, 1080), {10 - 49, 940}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(recording_window_position(c.monitor), c.expected) << c.monitor.size.width;
  }
}

class IndicatorTest : public DeskTest {
 protected:
  void SetUp() override {
    DeskTest::SetUp();
    create_recording_window(app);
    // Drops what creating the window recorded, so that the exact sequences and counts in the tests
    // start from nothing.
    shell->clear_records();
  }
  // Returns the payloads in the order sent. An event without a target is a broadcast; the check is
  // non-fatal, so the list still comes back complete for the caller's comparison.
  std::vector<json> states() const {
    std::vector<json> out;
    for (const auto& e : shell->events_named("dictation-state")) {
      EXPECT_FALSE(e.target.has_value()) << "to every page";
      out.push_back(e.payload);
    }
    return out;
  }
};

TEST_F(IndicatorTest, EachPhaseMovesTheIndicatorAsItShouldAndTellsEveryPage) {
  // The 100 and 140 pixels are not multiplied by the scale: x = (2880 - 100) / 2 = 1390 and y =
  // 1620 - 140 = 1480 in physical pixels, and the division by 1.5 comes last.
  shell->set_monitors({primary(0, 0, 2880, 1620, 1.5)});
  set_voice_state(app, VoiceState::Recording, "正在录音，再按一次结束");
  // Window changes are checked after a pump, while the event can be read straight after the call,
  // as the payload test below does.
  shell->pump();
  auto rec = shell->window("recording");
  EXPECT_TRUE(rec->visible);
  EXPECT_FALSE(rec->focused);
  // Physical (1390, 1480) at scale 1.5.
  EXPECT_EQ(rec->options.position, (qel::shell::LogicalPosition{1390 / 1.5, 1480 / 1.5}));

  set_voice_state(app, VoiceState::Processing, "识别中…");
  shell->pump();
  EXPECT_TRUE(shell->window("recording")->visible);

  set_voice_state(app, VoiceState::Idle, "");
  shell->pump();
  EXPECT_FALSE(shell->window("recording")->visible);

  set_voice_state(app, VoiceState::Processing, "识别中…");
  shell->pump();
  EXPECT_FALSE(shell->window("recording")->visible) << "processing leaves a hidden one hidden";

  EXPECT_EQ(states(),
            (std::vector<json>{{{"phase", "recording"}, {"detail", "正在录音，再按一次结束"}},
                               {{"phase", "processing"}, {"detail", "识别中…"}},
                               {{"phase", "idle"}, {"detail", ""}},
                               {{"phase", "processing"}, {"detail", "识别中…"}}}));
  EXPECT_EQ(state().voice_state.get(), VoiceState::Idle) << "announcing stores nothing";
}

TEST_F(IndicatorTest, RecordingAgainPlacesItAgainAndUnknownMonitorKeepsItWhereItIs) {
  shell->set_monitors({primary(0, 0, 1920, 1080)});
  set_voice_state(app, VoiceState::Recording, "a");
  shell->pump();
  // Moves the indicator away by hand, so that the second Recording has something to put right.
  ASSERT_TRUE(shell->set_position("recording", {5, 5}));
  set_voice_state(app, VoiceState::Recording, "b");
  shell->pump();
  EXPECT_EQ(shell->window("recording")->options.position, (qel::shell::LogicalPosition{910, 940}));

  // With no monitor there is nothing to compute a position from. The window must stay at (5, 5)
  // and still be shown.
  shell->set_monitors({});
  ASSERT_TRUE(shell->set_position("recording", {5, 5}));
  set_voice_state(app, VoiceState::Recording, "c");
  shell->pump();
  EXPECT_EQ(shell->window("recording")->options.position, (qel::shell::LogicalPosition{5, 5}));
  EXPECT_TRUE(shell->window("recording")->visible);
}

TEST_F(IndicatorTest, TheStateReachesThePagesAsPhaseThenDetail) {
  set_voice_state(app, VoiceState::Recording, "x");
  const auto sent = shell->events_named("dictation-state");
  ASSERT_EQ(sent.size(), 1u);
  // Compares the text because parsed json objects compare equal whatever order their keys were
  // written in.
  EXPECT_EQ(sent[0].payload_text, R"({"phase":"recording","detail":"x"})");
}

TEST_F(IndicatorTest, WithoutTheWindowOnlyTheEventGoesOut) {
  ASSERT_TRUE(shell->destroy_window("recording"));
  // Removes the destruction itself from the records; otherwise the check for no window operations
  // could not hold.
  shell->clear_records();
  set_voice_state(app, VoiceState::Recording, "x");
  set_voice_state(app, VoiceState::Idle, "y");
  shell->pump();
  EXPECT_TRUE(shell->operations().empty());
  EXPECT_EQ(states().size(), 2u);
}

TEST(DictationResultJson, HasItsThreeKeysInOrderAndAnAbsentResultIsNull) {
  EXPECT_EQ(qel::shell::compact_json(to_json(DictationResult{"abc", false, true})),
            R"({"text":"abc","pasted":false,"copied":true})");
  EXPECT_EQ(to_json(std::optional<DictationResult>{}), json(nullptr));
}

// ---- level meter -------------------------------------------------------------------------

TEST(LevelMeter, LevelOfOnePeriodAndItsSmoothing) {
  EXPECT_EQ(meter_level({}), 0.0f);
  const std::vector<float> full(480, 1.0f);
  // The scaled rms is capped at 1 before the last factor: 1.0 * 9 = 9 becomes 1, and 1 * 0.45 =
  // 0.45.
  EXPECT_FLOAT_EQ(meter_level(full), 0.45f);
  const std::vector<float> quiet(480, 0.05f);  // rms 0.05 * 9 = 0.45, * 0.45
  EXPECT_NEAR(meter_level(quiet), 0.45f * 0.45f, 1e-6f);
  // Decay without samples: 1.0, 0.55, 0.3025.
  float s = smooth_level(1.0f, 0.0f);
  EXPECT_FLOAT_EQ(s, 0.55f);
  EXPECT_FLOAT_EQ(smooth_level(s, 0.0f), 0.3025f);
  // A steady full-scale signal approaches 1 and never passes it.
  s = 0.0f;
  // Each step keeps 0.55 of the old value and adds the new level, so full scale settles at 0.45 /
  // (1 - 0.55) = 1. After 200 steps the remaining distance is far below the tolerance.
  for (int i = 0; i < 200; ++i) s = smooth_level(s, meter_level(full));
  EXPECT_NEAR(s, 1.0f, 1e-5f);
  EXPECT_LE(s, 1.0f);
}

// Inherits the created indicator window, which is the target of the level events.
class LevelMeterTest : public IndicatorTest {};

TEST_F(LevelMeterTest, SendsLevelsToTheIndicatorEveryPeriodWhileRecording) {
  // With the clock frozen the meter's timer fires only when the test advances it, which makes the
  // number of levels exact.
  shell->freeze_clock();
  // The meter looks at the stored phase, and set_voice_state does not write it, so the test sets
  // it directly.
  state().voice_state.set(VoiceState::Recording);
  auto buffer = std::make_shared<SampleBuffer>(4096);
  SampleTap tap{buffer, 48000, 1};
  // The last argument is the generation the meter belongs to; 0 matches a state in which no
  // session has been started or cancelled yet.
  start_level_meter(app, tap, 0);
  shell->pump();  // the first level at once: nothing recorded yet
  {
    std::lock_guard lock(buffer->mutex);
    // 3840 mono samples at 48 kHz are 80 ms of full-scale signal, appended under the buffer's own
    // mutex.
    buffer->samples.append(std::vector<float>(3840, 1.0f));
  }
  shell->advance_clock(kLevelMeterPeriod);
  shell->pump();
  shell->advance_clock(kLevelMeterPeriod);  // a silent period
  shell->pump();

  std::vector<float> levels;
  for (const auto& e : shell->events_named("recording-level")) {
    EXPECT_EQ(e.target, std::optional<std::string>("recording"));
    levels.push_back(e.payload.get<float>());
  }
  ASSERT_EQ(levels.size(), 3u);
  // The smoothing runs across the three periods: 0, then 0 * 0.55 + 0.45 = 0.45, then 0.45 * 0.55
  // + 0 = 0.2475 for the silent one.
  EXPECT_FLOAT_EQ(levels[0], 0.0f);
  EXPECT_FLOAT_EQ(levels[1], 0.45f);
  EXPECT_FLOAT_EQ(levels[2], 0.45f * 0.55f);

  state().voice_state.set(VoiceState::Processing);
  shell->advance_clock(kLevelMeterPeriod);
  shell->pump();
  EXPECT_EQ(shell->events_named("recording-level").size(), 3u) << "ends when the phase leaves";
  // The meter has not armed its timer again, so nothing of it is left to run in a later session.
  EXPECT_EQ(shell->pending_timers(), 0u);
}

TEST_F(LevelMeterTest, AMeterOfAnEarlierSessionStopsWhenANewOneRecords) {
  shell->freeze_clock();
  state().voice_state.set(VoiceState::Recording);
  start_level_meter(app, SampleTap{std::make_shared<SampleBuffer>(4096), 48000, 1}, 0);
  shell->pump();
  // The phase is still Recording, so the changed generation is the one sign by which the old meter
  // can tell that it must stop. Without that check two meters would feed the indicator.
  state().dictation_generation.store(1);  // cancelled and started again within one period
  shell->advance_clock(kLevelMeterPeriod);
  shell->pump();
  EXPECT_EQ(shell->events_named("recording-level").size(), 1u);
  EXPECT_EQ(shell->pending_timers(), 0u);
}

}  // namespace
}  // namespace qel::app
