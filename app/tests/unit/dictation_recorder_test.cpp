// The microphone capture: its start and its errors, the sample conversions, the shared buffer's
// readers, stop and discard, and the chunked WAV encoding.
#include <gtest/gtest.h>

#include <random>

#include "app/dictation/recorder.hpp"
#include "qel/os/fakes/microphone.hpp"

namespace qel::app {
namespace {

using qel::os::FakeMicrophone;
using qel::os::SampleBlock;
using qel::os::SampleFormat;

TEST(StartRecording, RefusesWhatItCannotRecordWithAClearErrorAndLeavesNoStream) {
  struct Case {
    const char* name;
    FakeMicrophone::Behaviour behaviour;
    std::string chain;
  };
  // Starts from the fake's default behaviour and applies one edit, so each case differs from a
  // working microphone in a single way.
  auto with = [](auto edit) {
    FakeMicrophone::Behaviour b;
    edit(b);
    return b;
  };
  const std::string no_device =
      "no default input device — connect a microphone or check OS privacy settings";
  const Case cases[] = {
      {"absent", with([](auto& b) { b.device = FakeMicrophone::Device::Absent; }), no_device},
      {"server unreachable", with([](auto& b) { b.device = FakeMicrophone::Device::Unreachable; }),
       no_device + ": cannot connect to the sound server"},
      {"config", with([](auto& b) { b.config_error = "device busy"; }),
       "cannot read default input config: device busy"},
      {"rate 0", with([](auto& b) { b.config.sample_rate_hz = 0; }),
       "the default input device reports a sample rate of 0 Hz"},
      {"I32", with([](auto& b) { b.config.format = SampleFormat::I32; }),
       "unsupported sample format I32"},
      {"F64", with([](auto& b) { b.config.format = SampleFormat::F64; }),
       "unsupported sample format F64"},
      {"build", with([](auto& b) { b.build_error = "no such entity"; }),
       "open input stream failed: no such entity"},
      {"start", with([](auto& b) { b.start_error = "refused"; }),
       "failed to start input stream: refused"},
  };
  for (const auto& c : cases) {
    FakeMicrophone mic;
    mic.set_behaviour(c.behaviour);
    auto r = start_recording(mic);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().chain(), c.chain) << c.name;
    // This count matters most for the start case, where the stream has been opened before the
    // failure and has to be dropped again.
    EXPECT_EQ(mic.streams_open(), 0) << c.name;
  }
}

TEST(StartRecording, ConvertsEachAcceptedFormatToFloats) {
  struct Case {
    SampleFormat format;
    std::function<void(FakeMicrophone&)> deliver;
    std::vector<float> expected;
  };
  // Signed samples are divided by 32768, so -32768 becomes exactly -1 while 32767 stays just below
  // 1.
  const std::vector<std::int16_t> i16{-32768, 32767, 0, -1};
  // Unsigned samples are centred on 32768 first: 0 becomes -1, 32768 becomes 0 and 65535 becomes
  // 32767/32768. The divisor is a power of two, so the results are exact floats and can be
  // compared for equality.
  const std::vector<std::uint16_t> u16{0, 32768, 65535};
  const std::vector<float> f32{1.5f, -2.0f, 0.25f};
  const Case cases[] = {
      {SampleFormat::I16,
       [&](FakeMicrophone& m) { m.deliver(SampleBlock(std::span<const std::int16_t>(i16))); },
       {-1.0f, 32767.0f / 32768.0f, 0.0f, -1.0f / 32768.0f}},
      {SampleFormat::U16,
       [&](FakeMicrophone& m) { m.deliver(SampleBlock(std::span<const std::uint16_t>(u16))); },
       {-1.0f, 0.0f, 32767.0f / 32768.0f}},
      // Floats are kept as they come, not clamped.
      {SampleFormat::F32,
       [&](FakeMicrophone& m) { m.deliver(SampleBlock(std::span<const float>(f32))); },
       {1.5f, -2.0f, 0.25f}},
  };
  for (const auto& c : cases) {
    FakeMicrophone mic;
    FakeMicrophone::Behaviour b;
    b.config = {1, 16000, c.format};
    mic.set_behaviour(b);
    auto recorder = start_recording(mic);
    ASSERT_TRUE(recorder.has_value()) << recorder.error().chain();
    // The stream is opened in the device's own format; the conversion to floats happens on the way
    // into the buffer.
    EXPECT_EQ(mic.last_stream_config()->format, c.format);
    c.deliver(mic);
    auto audio = stop_recording(std::move(*recorder));
    EXPECT_EQ(audio.samples.to_vector(), c.expected) << to_string(c.format);
    EXPECT_EQ(audio.sample_rate, 16000u);
    EXPECT_EQ(audio.channels, 1u);
    EXPECT_EQ(mic.streams_open(), 0) << "stopping drops the stream";
  }
}

// Gives every sample its own value, so a lost, repeated or misplaced one shows in a comparison.
// Whole numbers this small are exact in a float.
std::vector<float> ramp(std::size_t n, float from = 0.0f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = from + static_cast<float>(i);
  return v;
}

TEST(SampleBuffer, ReadersKeepTheirOwnCursorsAndStopTakesEverything) {
  FakeMicrophone mic;
  auto started = start_recording(mic);
  ASSERT_TRUE(started.has_value());
  // A second handle to the same recorder, used to reach the tap. It is let go before the stop,
  // which then receives the last handle.
  auto recorder = *started;
  const SampleTap a = recorder->tap;
  const SampleTap b = recorder->tap;
  EXPECT_EQ(a.sample_rate, 48000u);
  EXPECT_EQ(a.channels, 2u);

  const auto first = ramp(6);
  mic.deliver(SampleBlock(std::span<const float>(first)));
  // A cursor is a position in the interleaved samples, counted from 0 and kept by the caller. Each
  // read returns what lies behind it and the position to pass next time: 6 after the first block,
  // 10 after the second. The buffer keeps no state for a reader, so a and b cannot disturb each
  // other.
  auto [a1, ca] = read_samples_since(a, 0);
  EXPECT_EQ(a1, first);
  EXPECT_EQ(ca, 6u);
  const auto second = ramp(4, 100.0f);
  mic.deliver(SampleBlock(std::span<const float>(second)));
  auto [a2, ca2] = read_samples_since(a, ca);
  EXPECT_EQ(a2, second);
  auto [b1, cb] = read_samples_since(b, 0);
  EXPECT_EQ(b1.size(), 10u) << "another reader sees every sample once";
  EXPECT_EQ(cb, 10u);
  // A cursor past the end reads nothing and gives the length back.
  auto [none, c99] = read_samples_since(b, 99);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(c99, 10u);

  recorder.reset();
  auto audio = stop_recording(std::move(*started));
  EXPECT_EQ(audio.samples.size(), 10u) << "reads never drain the buffer";
  // The old cursor 10 now lies past the end of an emptied buffer. The read gives back the new
  // length 0, so a reader that carries on with the returned value is in step again.
  auto [after, c0] = read_samples_since(a, ca2);
  EXPECT_TRUE(after.empty());
  EXPECT_EQ(c0, 0u) << "the buffer is empty after the stop";
  EXPECT_FALSE(mic.deliver(SampleBlock(std::span<const float>(first)))) << "no stream runs";
}

TEST(SampleBuffer, DiscardStopsTheStreamAndOnlyTheLastTapFreesTheSamples) {
  FakeMicrophone mic;
  auto started = start_recording(mic);
  ASSERT_TRUE(started.has_value());
  const SampleTap tap = (*started)->tap;
  const auto s = ramp(4);
  mic.deliver(SampleBlock(std::span<const float>(s)));
  discard_recorder(std::move(*started));
  EXPECT_EQ(mic.streams_open(), 0);
  // Unlike a stop, a discard does not take the samples out of the buffer. A reader that still
  // holds a tap can finish its work after the stream has gone.
  EXPECT_EQ(read_samples_since(tap, 0).first, s);
}

TEST(SampleChunks, AppendsAndCopiesAcrossChunkBoundaries) {
  SampleChunks chunks(8);
  const auto all = ramp(37);
  std::size_t at = 0;
  // With chunks of 8 the first two appends fill one chunk exactly, the 9 fill the second and put
  // one sample in the third, and the 19 complete the third, fill the fourth and leave 5 in the
  // last.
  for (std::size_t n : {3u, 5u, 9u, 1u, 19u}) {
    chunks.append(std::span<const float>(all).subspan(at, n));
    at += n;
  }
  ASSERT_EQ(chunks.size(), 37u);
  EXPECT_EQ(chunks.chunks().size(), 5u);
  // Every chunk but the last has to be full, or a position could not be turned into a chunk and an
  // offset by division.
  for (std::size_t i = 0; i + 1 < chunks.chunks().size(); ++i)
    EXPECT_EQ(chunks.chunks()[i].size(), 8u);
  // The starts lie at and on either side of a chunk boundary, at the last sample, at the end and
  // past it. The expected copy clamps the start to 37, so 37 and 50 both give an empty list.
  for (std::size_t start : {0u, 1u, 7u, 8u, 9u, 31u, 36u, 37u, 50u}) {
    const auto copy = chunks.copy_from(start);
    const std::vector<float> expected(
        all.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(start, 37)), all.end());
    EXPECT_EQ(copy, expected) << start;
  }
  // 96000 is one second of interleaved stereo at 48 kHz. The size is a multiple of the channel
  // count, so no frame is split between two chunks, and at low rates it does not fall below 4096.
  EXPECT_EQ(chunk_samples_for(48000, 2), 96000u);
  EXPECT_EQ(chunk_samples_for(8000, 3) % 3, 0u);
  EXPECT_GE(chunk_samples_for(100, 1), 4096u);
}

TEST(RecordingWav, ChunkByChunkGivesTheBytesOfTheWholeList) {
  // The fixed seed gives the same generator output on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  // The range goes beyond ±1 on purpose, so samples outside the normal range have to come out the
  // same on both paths.
  std::uniform_real_distribution<float> dist(-1.2f, 1.2f);
  struct Case {
    std::uint32_t rate;
    std::uint16_t channels;
    std::size_t samples;
  };
  // Several chunks each; odd counts leave a partial frame at the end.
  const Case cases[] = {{48000, 2, 48000 * 2 * 3 + 1},
                        {44100, 1, 44100 * 2 + 17},
                        {16000, 1, 40000},
                        {22050, 3, 22050 * 3 * 2 + 2}};
  for (const auto& c : cases) {
    std::vector<float> samples(c.samples);
    for (auto& s : samples) s = dist(rng);
    CapturedAudio audio{SampleChunks(chunk_samples_for(c.rate, c.channels)), c.rate, c.channels};
    audio.samples.append(samples);
    // With a single chunk the comparison would say nothing about the joins, where the resampling
    // has to carry on from one chunk into the next.
    ASSERT_GT(audio.samples.chunks().size(), 1u);
    auto chunked = encode_recording_wav_16k(audio);
    auto whole = qel::core::encode_wav_16k(samples, c.channels, c.rate);
    ASSERT_TRUE(chunked.has_value());
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(*chunked, *whole) << c.rate << "/" << c.channels;
  }
}

TEST(RecordingDuration, DividesByRateTimesChannelsCountingZeroAndOneAsOne) {
  auto duration = [](std::size_t samples, std::uint32_t rate, std::uint16_t channels) {
    CapturedAudio a{SampleChunks(4096), rate, channels};
    a.samples.append(std::vector<float>(samples, 0.0f));
    return captured_duration_ms(a);
  };
  // The result is samples times 1000 over rate times channels, rounded down: 95999 samples at 48
  // kHz stereo are 999.99 ms and give 999. Zero channels count as one, but a rate of 0 gives a
  // duration of 0.
  EXPECT_EQ(duration(48000, 48000, 1), 1000u);
  EXPECT_EQ(duration(48000, 48000, 0), 1000u);
  EXPECT_EQ(duration(96000, 48000, 2), 1000u);
  EXPECT_EQ(duration(95999, 48000, 2), 999u);
  EXPECT_EQ(duration(100, 0, 2), 0u) << "a rate of 0 divides by nothing";
}

}  // namespace
}  // namespace qel::app
