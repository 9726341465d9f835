// The audio pump on its own: its conversion of each pass and when it ends.
#include <gtest/gtest.h>

#include <thread>

#include "app/dictation/realtime_pump.hpp"

namespace qel::app {
namespace {

using namespace std::chrono_literals;

std::vector<std::int16_t> samples_of(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::int16_t> out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out.push_back(static_cast<std::int16_t>(bytes[i] | (bytes[i + 1] << 8)));
  }
  return out;
}

TEST(RealtimePump, ChunksAre24kMonoLittleEndian) {
  // 24 kHz mono passes through apart from the 16-bit step; low byte first.
  const std::vector<float> mono{0.5f, -1.0f, 1.0f, 0.0f};
  const auto bytes = realtime_chunk(mono, 1, 24000);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0xFF, 0x3F, 0x01, 0x80, 0xFF, 0x7F, 0x00, 0x00}));

  // Stereo 48 kHz: averaged to mono, half the rate.
  std::vector<float> stereo;
  for (int i = 0; i < 480; ++i) {
    stereo.push_back(0.5f);
    stereo.push_back(0.25f);
  }
  const auto pcm = samples_of(realtime_chunk(stereo, 2, 48000));
  ASSERT_EQ(pcm.size(), 240u);
  EXPECT_EQ(pcm.front(), (16383 + 8191) / 2);
  EXPECT_TRUE(realtime_chunk({}, 2, 48000).empty());
}

class PumpTest : public ::testing::Test {
 protected:
  PumpTest()
      : rt_(1, 1), inputs_(rt_.executor()), tap_{std::make_shared<SampleBuffer>(4800), 48000, 1} {}
  ~PumpTest() override { rt_.shutdown(); }

  void record(std::size_t n) {
    std::lock_guard lock(tap_.buffer->mutex);
    tap_.buffer->samples.append(std::vector<float>(n, 0.25f));
  }
  // What reached the session: chunk sizes in bytes, and whether the audio ended.
  std::pair<std::vector<std::size_t>, bool> received() {
    std::vector<std::size_t> sizes;
    bool ended = false;
    while (auto item = inputs_.try_receive()) {
      if (auto* chunk = std::get_if<std::vector<std::uint8_t>>(&*item))
        sizes.push_back(chunk->size());
      if (std::holds_alternative<AudioEnded>(*item)) ended = true;
    }
    return {sizes, ended};
  }

  Runtime rt_;
  Channel<SessionInput> inputs_;
  SampleTap tap_;
};

TEST_F(PumpTest, AStopBeforeTheFirstPassStillSendsWhatWasRecorded) {
  record(4800);  // 0.1 s at 48 kHz
  auto stop = std::make_shared<PumpStop>();
  stop->set();
  auto pump = run_audio_pump_thread(tap_, AudioSender(inputs_), stop, 50ms);
  pump.join();
  auto [sizes, ended] = received();
  EXPECT_EQ(sizes, std::vector<std::size_t>{2400 * 2});
  EXPECT_TRUE(ended) << "the pump's handle was the last one";
}

TEST_F(PumpTest, EachPassSendsWhatIsNewAndAStopCutsTheSleepShort) {
  auto stop = std::make_shared<PumpStop>();
  auto pump = run_audio_pump_thread(tap_, AudioSender(inputs_), stop, 1h);
  record(480);
  std::this_thread::sleep_for(50ms);
  const auto t0 = std::chrono::steady_clock::now();
  stop->set();
  pump.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10min);  // an hour's sleep cut short
  // The first pass found nothing or the first block; the last pass took the rest.
  auto [sizes, ended] = received();
  std::size_t total = 0;
  for (auto s : sizes) total += s;
  EXPECT_EQ(total, 240u * 2);
  EXPECT_TRUE(ended);
}

TEST_F(PumpTest, ASessionThatEndedEndsThePumpAtItsNextSamples) {
  auto stop = std::make_shared<PumpStop>();
  inputs_.close();  // the session has gone
  auto pump = run_audio_pump_thread(tap_, AudioSender(inputs_), stop, 10ms);
  std::this_thread::sleep_for(50ms);  // no samples: it runs on
  record(480);
  pump.join();  // ends without its stop
  EXPECT_FALSE(stop->is_set());
}

}  // namespace
}  // namespace qel::app
