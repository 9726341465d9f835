/*
 * Pins the path from float samples to a finished WAV file against literal expected values. Samples
 * are quantised to 16 bits, averaged down to one channel, resampled by linear interpolation and
 * wrapped in a 44-byte header. The steps are tested one at a time first, then encode_wav_16k must
 * equal the same steps chained by hand, byte for byte. Fractions are cut toward zero, so the
 * tables include negative values for which flooring would give a different answer.
 */
#include "qel/core/audio.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using I16 = std::vector<std::int16_t>;
using Bytes = std::vector<std::uint8_t>;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Input is clamped to [-1, 1] and scaled by 32767 on both sides, so -32768 does not come out even
// for minus infinity. Truncation shows at the smallest steps: 3.1e-5 scales to about 1.016 and
// gives 1, while -3.0e-5 scales to about -0.983 and gives 0.
TEST(F32ToI16, ClampsScalesAndTruncates) {
  struct Case {
    float in;
    std::int16_t out;
  };
  const Case cases[] = {
      {1.5f, 32767},
      {-2.0f, -32767},
      {0.99999f, 32766},
      {1.0f, 32767},
      {-1.0f, -32767},
      {0.5f, 16383},
      {-0.5f, -16383},
      {0.0f, 0},
      {-0.0f, 0},
      {kNan, 0},
      {-kNan, 0},
      {kInf, 32767},
      {-kInf, -32767},
      {1e-9f, 0},
      {-3.0e-5f, 0},
      {3.1e-5f, 1},
      {std::numeric_limits<float>::max(), 32767},
  };
  std::vector<float> in;
  I16 expected;
  for (const Case& c : cases) {
    in.push_back(c.in);
    expected.push_back(c.out);
  }
  EXPECT_EQ(qel::core::f32_to_i16(in), expected);
  EXPECT_TRUE(qel::core::f32_to_i16({}).empty());
}

// The stereo frame (-3, -4) averages to -3.5 and gives -3, where flooring would give -4. The
// second three-channel frame sums to -98303, and a third of that is cut to -32767.
TEST(DownmixToMono, AveragesWholeFramesTowardZero) {
  struct Case {
    const char* name;
    I16 in;
    std::uint16_t channels;
    I16 out;
  };
  const Case cases[] = {
      {"stereo, trailing sample dropped", {100, 201, -3, -4, 7}, 2, {150, -3}},
      {"mono is a copy", {100, 201, -3}, 1, {100, 201, -3}},
      {"zero channels is a copy", {100, 201, -3}, 0, {100, 201, -3}},
      {"three channels", {32767, 32767, 32767, -32768, -32768, -32767}, 3, {32767, -32767}},
      {"shorter than a frame", {5, 6, 7}, 4, {}},
      {"empty", {}, 2, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qel::core::downmix_to_mono(c.in, c.channels), c.out) << c.name;

  // The widest frame still sums without overflow.
  const I16 wide(65535, -32768);
  // 65535 is the largest channel count a 16-bit field can carry. The sum is 65535 * -32768 =
  // -2147450880, just above the 32-bit signed minimum of -2147483648.
  EXPECT_EQ(qel::core::average_frames(wide, 65535), (I16{-32768}));
}

// Output sample i is read at position i * from / to. From 16000 to 24000 the positions are 0,
// 0.667 and 1.333: the second gives 66.67, cut to 66, and the third lies past the last sample,
// whose value is held. The length is rounded down, but is at least 1 for non-empty input: ten
// samples at the huge rates give 9.9999999977, hence 9.
TEST(ResampleLinear, LengthsAndInterpolation) {
  struct Case {
    const char* name;
    I16 in;
    std::uint32_t from, to;
    I16 out;
  };
  const Case cases[] = {
      {"48k to 16k picks every third", {0, 1, 2, 3, 4, 5, 6, 7, 8}, 48000, 16000, {0, 3, 6}},
      {"too short still gives one", {11, 22}, 48000, 16000, {11}},
      {"16k to 24k holds the last", {0, 100}, 16000, 24000, {0, 66, 100}},
      {"negative slope truncates toward zero", {0, -100}, 16000, 24000, {0, -66, -100}},
      {"equal rates", {1, 2, 3}, 16000, 16000, {1, 2, 3}},
      {"from rate 0", {1, 2, 3}, 0, 16000, {1, 2, 3}},
      {"empty", {}, 48000, 16000, {}},
      {"extremes", {-32768, 32767}, 1, 2, {-32768, 0, 32767, 32767}},
      {"huge rates, exact length",
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10},
       4294967295u,
       4294967294u,
       {1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qel::core::resample_linear(c.in, c.from, c.to), c.out) << c.name;
}

TEST(InterpolateSamples, OddRatiosStayDefined) {
  const I16 in = {10, 20, 30};
  // Positions past the end read 0.
  EXPECT_EQ(qel::core::interpolate_samples(in, 2.0, 3), (I16{10, 30, 0}));
  // Non-finite ratios give positions without a meaningful sample: 0, never undefined behaviour.
  EXPECT_EQ(qel::core::interpolate_samples(in, std::numeric_limits<double>::infinity(), 3),
            (I16{0, 0, 0}));
  EXPECT_EQ(qel::core::interpolate_samples(in, std::numeric_limits<double>::quiet_NaN(), 2),
            (I16{0, 0}));
  EXPECT_EQ(qel::core::interpolate_samples(in, -1.0, 2), (I16{10, 0}));
  EXPECT_EQ(qel::core::interpolate_samples({}, 1.0, 2), (I16{0, 0}));
  // A target rate of 0 yields a single 0, whereas a source rate of 0 in the table above returns
  // the input as it is.
  EXPECT_EQ(qel::core::resample_linear(in, 16000, 0), (I16{0}));
}

TEST(EncodeWav, HeaderByteForByte) {
  auto wav = qel::core::encode_wav(I16{1, -2, 0x1234}, 16000);
  ASSERT_TRUE(wav) << qel::core::to_string(wav.error());
  const Bytes expected = {
      'R',  'I',  'F',  'F',  42,   0,    0,   0,                 // 36 + 6 data bytes
      'W',  'A',  'V',  'E',  'f',  'm',  't', ' ', 16, 0, 0, 0,  //
      1,    0,                                                    // integer PCM
      1,    0,                                                    // one channel
      0x80, 0x3e, 0,    0,                                        // 16000 Hz
      0x00, 0x7d, 0,    0,                                        // 32000 bytes a second
      2,    0,    16,   0,                                        // block align, bits per sample
      'd',  'a',  't',  'a',  6,    0,    0,   0,                 //
      0x01, 0x00, 0xfe, 0xff, 0x34, 0x12,                         // samples, little-endian
  };
  EXPECT_EQ(*wav, expected);

  // Without samples the header stands alone. Bytes 24 to 31 are the sample rate and the byte rate,
  // 24000 (0x5dc0) and 48000 (0xbb80), low byte first.
  auto empty = qel::core::encode_wav({}, 24000);
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->size(), 44u);
  EXPECT_EQ((*empty)[4], 36);
  EXPECT_EQ(Bytes(empty->begin() + 24, empty->begin() + 32),
            (Bytes{0xc0, 0x5d, 0, 0, 0x80, 0xbb, 0, 0}));
  EXPECT_EQ(Bytes(empty->begin() + 40, empty->end()), (Bytes{0, 0, 0, 0}));
}

TEST(EncodeWav, RatesTheHeaderCannotHold) {
  // The byte rate is twice the sample rate and has to fit 32 bits: 2147483648 doubles to 2^32, one
  // more than the field can hold. Rate 0 is refused too.
  for (std::uint32_t rate : {0u, 2147483648u, 4294967295u}) {
    auto wav = qel::core::encode_wav(I16{1}, rate);
    ASSERT_FALSE(wav) << rate;
    EXPECT_TRUE(qel::core::to_string(wav.error()).starts_with("wav encode failed: ")) << rate;
    EXPECT_FALSE(wav.error().message.empty());
  }
  EXPECT_EQ(qel::core::to_error(qel::core::WavEncodeError{"x"}).message(), "wav encode failed: x");
}

// Reads a little-endian 32-bit field; b must hold at least at + 4 bytes. Widening each byte to
// unsigned before the shift keeps a high top byte out of a sign bit.
std::uint32_t u32_at(const Bytes& b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

TEST(EncodeWav16k, QuantisesDownmixesResamples) {
  // One second of 48 kHz stereo: left a ramp, right its negation plus 0.5 (the mean is 0.25).
  std::vector<float> stereo;
  for (int i = 0; i < 48000; ++i) {
    const float left = static_cast<float>(i % 100) / 100.0f;
    stereo.push_back(left);
    stereo.push_back(0.5f - left);
  }
  auto wav = qel::core::encode_wav_16k(stereo, 2, 48000);
  ASSERT_TRUE(wav);
  // 48000 frames become 16000 samples of 2 bytes, so 32000 bytes follow the header. The RIFF size
  // leaves out the first 8 bytes of the file and reads 32036.
  ASSERT_EQ(wav->size(), 32044u);
  EXPECT_EQ(u32_at(*wav, 4), 32036u);
  EXPECT_EQ(u32_at(*wav, 24), 16000u);
  EXPECT_EQ(u32_at(*wav, 28), 32000u);
  EXPECT_EQ(u32_at(*wav, 40), 32000u);

  // The same steps by hand give the same samples.
  const I16 expected = qel::core::resample_linear(
      qel::core::downmix_to_mono(qel::core::f32_to_i16(stereo), 2), 48000, 16000);
  auto by_hand = qel::core::encode_wav(expected, 16000);
  ASSERT_TRUE(by_hand);
  EXPECT_EQ(*wav, *by_hand);
  // Down-mixing averages the quantised integers: (q(l) + q(0.5 - l)) / 2, e.g. frame 3 (l = 0.09).
  const auto q = qel::core::f32_to_i16(std::vector<float>{0.09f, 0.5f - 0.09f});
  const auto sample1 = static_cast<std::int16_t>((*wav)[46] | (*wav)[47] << 8);
  EXPECT_EQ(sample1, (q[0] + q[1]) / 2);

  // 16 kHz mono passes through untouched; NaN samples become silence.
  auto mono = qel::core::encode_wav_16k(std::vector<float>{kNan, 1.0f}, 1, 16000);
  ASSERT_TRUE(mono);
  EXPECT_EQ(Bytes(mono->begin() + 44, mono->end()), (Bytes{0, 0, 0xff, 0x7f}));
}

}  // namespace
