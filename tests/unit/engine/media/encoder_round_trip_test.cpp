// Real encodes: synthetic frames and PCM through libavcodec into MP4, read back
// with ffprobe and libavformat.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <span>
#include <thread>

#include <fmt/format.h>

extern "C" {
#include <libavutil/frame.h>
}

#include "engine/media/libav/transcode.h"
#include "engine/media/video_encoder.h"
#include "rpc/encoder_errors.h"
#include "support.h"

namespace pelko::media {
namespace {

using json::Json;
using media_test::Bgra;
using media_test::Picture;

constexpr Bgra kWhite{255, 255, 255};
constexpr Bgra kBlack{0, 0, 0};
constexpr std::int64_t kBase = 123'456'789;  // any capture-clock origin
constexpr std::int64_t kFrameTicks = 10'000'000 / 60;

using media_test::audio_settings;
using media_test::video_settings;

engine::Frame frame_of(const Picture& p, std::int64_t time) {
  return engine::Frame{p.bytes.data(), p.width, p.height, p.stride, time, engine::ColorFormat::Bgra8};
}

// 60 frames at 60 fps, white over black, and one second of a tone in 10 ms blocks.
enum class Feed { Frames, Buffers };

void feed_one_second(VideoEncoder& encoder, const Picture& picture, Feed feed, bool with_audio) {
  for (int i = 0; i < 60; ++i) {
    const std::int64_t time = kBase + i * kFrameTicks;
    auto sent = feed == Feed::Frames ? encoder.send_frame(frame_of(picture, time))
                                     : encoder.send_frame_buffer(picture.bytes, time);
    ASSERT_TRUE(sent) << media::describe(sent.error());
  }
  if (!with_audio) return;
  for (int block = 0; block < 100; ++block) {
    auto pcm = media_test::tone_block(480, 2, 48'000, block * 480);
    auto sent = encoder.send_audio_buffer(pcm);
    ASSERT_TRUE(sent) << media::describe(sent.error());
  }
}

std::filesystem::path write_stream(const MemoryStream& stream, const std::filesystem::path& file) {
  std::ofstream out(file, std::ios::binary);
  const std::string bytes = stream.read_all();
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return file;
}

// A packet encoder whose packets the test keeps, as the replay buffer takes them.
struct KeptEncoder {
  VideoEncoder encoder;
  std::shared_ptr<const StreamHeader> header;
  std::shared_ptr<std::vector<PacketRef>> packets;  // read once the encoder has finished
};

std::expected<KeptEncoder, VideoEncoderError> keep_packets(const VideoEncoderSettings& video,
                                                           const AudioEncoderSettings& audio) {
  auto packets = std::make_shared<std::vector<PacketRef>>();
  auto made = create_packet_encoder(video, audio,
                                    [packets](std::shared_ptr<EncodedPacket> p) { packets->push_back(std::move(p)); });
  if (!made) return std::unexpected(made.error());
  return KeptEncoder{std::move(made->encoder), std::move(made->header), std::move(packets)};
}

// Every packet kept, as one clip from the first picture on.
std::filesystem::path write_clip(const std::shared_ptr<const StreamHeader>& header,
                                 const std::vector<PacketRef>& packets, const std::filesystem::path& file) {
  MemoryStream stream;
  EXPECT_TRUE(write_packets_mp4(*header, packets, 0, 0, stream));
  return write_stream(stream, file);
}

std::filesystem::path write_clip(const KeptEncoder& kept, const std::filesystem::path& file) {
  return write_clip(kept.header, *kept.packets, file);
}

// The facts every one-second encode must show.
void expect_one_second_mp4(const std::filesystem::path& file, const char* codec, int width, int height,
                           bool with_audio) {
  const Json probed = media_test::probe(file);
  ASSERT_TRUE(probed.is_object()) << "ffprobe could not read " << file;
  EXPECT_NE(probed["format"].value("format_name", "").find("mp4"), std::string::npos);
  const Json* video = media_test::stream_of(probed, "video");
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->value("codec_name", ""), codec);
  EXPECT_EQ(video->value("width", 0), width);
  EXPECT_EQ(video->value("height", 0), height);
  EXPECT_EQ(video->value("r_frame_rate", ""), "60/1");
  // Tagged as libyuv converts: BT.601 matrix, limited range.
  EXPECT_EQ(video->value("color_space", ""), "smpte170m");
  EXPECT_EQ(video->value("color_range", ""), "tv");
  EXPECT_EQ(media_test::number_of(*video, "nb_read_frames"), 60);
  EXPECT_NEAR(media_test::number_of(*video, "duration"), 1.0, 0.02);
  const Json* audio = media_test::stream_of(probed, "audio");
  if (!with_audio) {
    EXPECT_EQ(audio, nullptr) << "an encoder without audio writes no audio track";
    return;
  }
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ(audio->value("codec_name", ""), "aac");
  EXPECT_EQ(audio->value("sample_rate", ""), "48000");
  EXPECT_EQ(audio->value("channels", 0), 2);
  EXPECT_NEAR(media_test::number_of(*audio, "duration"), 1.0, 0.03);
}

// Timestamps from 0, strictly increasing, and the top of the picture on top.
void expect_pictures_upright(const std::filesystem::path& file, int width) {
  const auto decoded = media_test::decode_file(file, width);
  ASSERT_EQ(decoded.video_pts.size(), 60u);
  EXPECT_EQ(decoded.video_pts.front(), 0);
  for (std::size_t i = 1; i < decoded.video_pts.size(); ++i) {
    EXPECT_GT(decoded.video_pts[i], decoded.video_pts[i - 1]);
  }
  EXPECT_NEAR(decoded.video_pts.back() * decoded.video_time_base, 59.0 / 60, 0.001);
  EXPECT_GT(decoded.top_luma, 200) << "the top row is white";
  EXPECT_LT(decoded.bottom_luma, 40) << "the bottom row is black";
}

class EncoderRoundTrip : public ::testing::Test {
 protected:
  media_test::TempDir dir;
};

TEST_F(EncoderRoundTrip, PacketEncoderClipIsACompleteMp4) {
  const auto picture = media_test::two_band_picture(320, 240, kWhite, kBlack, 320 * 4 + 64);
  auto segment = keep_packets(video_settings(320, 240), audio_settings());
  ASSERT_TRUE(segment) << media::describe(segment.error());
  EXPECT_EQ(segment->encoder.width(), 320u);
  feed_one_second(segment->encoder, picture, Feed::Frames, true);
  auto finished = segment->encoder.finish();
  ASSERT_TRUE(finished) << media::describe(finished.error());

  const auto file = write_clip(*segment, dir.path() / "clip.mp4");
  expect_one_second_mp4(file, "h264", 320, 240, true);
  expect_pictures_upright(file, 320);
}

TEST_F(EncoderRoundTrip, FileEncoderWritesTheMp4AtThePathFromPackedBuffers) {
  const auto picture = media_test::two_band_picture(320, 240, kWhite, kBlack);
  const auto path = dir.path() / "recording.mp4";
  auto encoder = create_file_encoder(video_settings(320, 240), audio_settings(), path);
  ASSERT_TRUE(encoder) << media::describe(encoder.error());
  EXPECT_TRUE(std::filesystem::exists(path)) << "the file exists while recording";
  feed_one_second(*encoder, picture, Feed::Buffers, true);
  auto finished = finish_encoder(std::move(*encoder));
  ASSERT_TRUE(finished) << media::describe(finished.error());
  expect_one_second_mp4(path, "h264", 320, 240, true);
  expect_pictures_upright(path, 320);
}

// The types of a file's top-level boxes, in order.
std::vector<std::string> top_level_boxes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> types;
  for (unsigned char head[16]; in.read(reinterpret_cast<char*>(head), 8);) {
    std::uint64_t size = (std::uint64_t{head[0]} << 24) | (head[1] << 16) | (head[2] << 8) | head[3];
    types.emplace_back(reinterpret_cast<char*>(head + 4), 4);
    std::uint64_t header = 8;
    if (size == 1 && in.read(reinterpret_cast<char*>(head + 8), 8)) {
      size = 0;
      for (int i = 8; i < 16; ++i) size = (size << 8) | head[i];
      header = 16;
    }
    if (size < header) break;  // 0: to the end of the file
    in.seekg(static_cast<std::streamoff>(size - header), std::ios::cur);
  }
  return types;
}

// What a hard kill leaves is the file as it stands mid-recording: every fragment but
// the one being filled (at most one key interval, 2 s) plays. Finished, it is plain.
TEST_F(EncoderRoundTrip, FileEncoderPlaysMidRecordingAndEndsAsAPlainMp4) {
  const auto white = media_test::two_band_picture(320, 240, kWhite, kBlack);
  const auto black = media_test::two_band_picture(320, 240, kBlack, kWhite);
  const auto path = dir.path() / "recording.mp4";
  auto encoder = create_file_encoder(video_settings(320, 240), audio_settings(), path);
  ASSERT_TRUE(encoder) << media::describe(encoder.error());
  for (int i = 0; i < 6 * 60; ++i) {
    ASSERT_TRUE(encoder->send_frame_buffer((i / 10 % 2 ? white : black).bytes, kBase + i * kFrameTicks));
    if (i % 6 == 5) {
      ASSERT_TRUE(encoder->send_audio_buffer(media_test::tone_block(4800, 2, 48'000, i / 6 * 4800)));
    }
    // Fed faster than real time: half a second at a time, within the queue's second.
    if (i % 30 == 29) {
      ASSERT_TRUE(encoder->drain_point()(std::chrono::seconds(20)));
    }
  }
  ASSERT_EQ(encoder->frames_dropped(), 0u);
  const auto snapshot = dir.path() / "after-a-kill.mp4";
  double played = 0;
  for (int i = 0; i < 200 && played < 3.9; ++i) {  // the transcode thread catches up
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::filesystem::copy_file(path, snapshot, std::filesystem::copy_options::overwrite_existing);
    const Json probed = media_test::probe(snapshot);
    if (const Json* video = media_test::stream_of(probed, "video")) played = media_test::number_of(*video, "duration");
  }
  EXPECT_GE(played, 3.9) << "two of three fragments are on disk before the end";
  EXPECT_NE(media_test::stream_of(media_test::probe(snapshot), "audio"), nullptr);

  ASSERT_TRUE(finish_encoder(std::move(*encoder)));
  const auto boxes = top_level_boxes(path);
  EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moov"), 1);
  EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), 0);
  const Json probed = media_test::probe(path);
  EXPECT_NEAR(media_test::number_of(*media_test::stream_of(probed, "video"), "nb_read_frames"), 360, 0);
  EXPECT_NEAR(media_test::number_of(probed["format"], "duration"), 6.0, 0.05);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"after-a-kill.mp4", "recording.mp4"})) << "no temporary file stays";
}

TEST_F(EncoderRoundTrip, EncoderWithoutAudioWritesOnlyVideo) {
  const auto picture = media_test::two_band_picture(160, 120, kWhite, kBlack);
  auto segment = keep_packets(video_settings(160, 120), audio_settings(false));
  ASSERT_TRUE(segment) << media::describe(segment.error());
  feed_one_second(segment->encoder, picture, Feed::Frames, false);
  auto pcm = media_test::tone_block(480, 2, 48'000, 0);
  auto refused = segment->encoder.send_audio_buffer(pcm);
  ASSERT_FALSE(refused);
  EXPECT_EQ(rpc::encoder_error_text(refused.error()), "Audio encoding is disabled");
  ASSERT_TRUE(segment->encoder.finish());
  expect_one_second_mp4(write_clip(*segment, dir.path() / "silent.mp4"), "h264", 160, 120, false);
}

TEST_F(EncoderRoundTrip, HevcEncodesThroughTheSameRoad) {
  const auto picture = media_test::two_band_picture(320, 240, kWhite, kBlack);
  auto segment = keep_packets(video_settings(320, 240, VideoSubtype::HEVC), audio_settings());
  ASSERT_TRUE(segment) << media::describe(segment.error());
  feed_one_second(segment->encoder, picture, Feed::Frames, true);
  ASSERT_TRUE(segment->encoder.finish());
  const auto file = write_clip(*segment, dir.path() / "hevc.mp4");
  expect_one_second_mp4(file, "hevc", 320, 240, true);
  expect_pictures_upright(file, 320);
}

// 4:2:0 needs even sizes: an odd encoder size is coded one column/row larger,
// the edge repeated, so no dark seam shows at the right or bottom.
TEST_F(EncoderRoundTrip, OddSizeIsPaddedToEvenWithTheEdgeRepeated) {
  const auto picture = media_test::two_band_picture(161, 121, kWhite, kWhite);
  auto segment = keep_packets(video_settings(161, 121), audio_settings(false));
  ASSERT_TRUE(segment) << media::describe(segment.error());
  EXPECT_EQ(segment->encoder.width(), 161u);
  feed_one_second(segment->encoder, picture, Feed::Frames, false);
  ASSERT_TRUE(segment->encoder.finish());
  const auto file = write_clip(*segment, dir.path() / "odd.mp4");
  const auto decoded = media_test::decode_file(file, 162);
  EXPECT_EQ(decoded.width, 162);
  EXPECT_EQ(decoded.height, 122);
  EXPECT_GT(decoded.right_luma, 200) << "the padding column repeats the white edge";
  EXPECT_GT(decoded.bottom_luma, 200) << "the padding row repeats the white edge";
}

// A frame of another size sits at the top-left of a black picture.
TEST_F(EncoderRoundTrip, FrameOfAnotherSizeIsPlacedTopLeftOnBlack) {
  const auto small = media_test::two_band_picture(160, 60, kWhite, kWhite);
  auto segment = keep_packets(video_settings(320, 240), audio_settings(false));
  ASSERT_TRUE(segment) << media::describe(segment.error());
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(segment->encoder.send_frame(frame_of(small, kBase + i * kFrameTicks)));
  ASSERT_TRUE(segment->encoder.finish());
  const auto decoded = media_test::decode_file(write_clip(*segment, dir.path() / "pad.mp4"), 320);
  EXPECT_EQ(decoded.width, 320);
  EXPECT_NEAR(decoded.top_luma, (235 + 16) / 2, 20) << "left half white, right half black";
  EXPECT_LT(decoded.bottom_luma, 30);
  EXPECT_LT(decoded.right_luma, 30);
}

// A static picture delivers few frames: key frames still come every 2 seconds of
// time, not every 2 seconds' worth of frames at the nominal rate.
TEST_F(EncoderRoundTrip, KeyFrameAtLeastEveryTwoSecondsWhenFramesArriveSlowly) {
  const auto picture = media_test::two_band_picture(160, 120, kWhite, kBlack);
  auto segment = keep_packets(video_settings(160, 120), audio_settings(false));
  ASSERT_TRUE(segment) << media::describe(segment.error());
  for (int i = 0; i < 60; ++i) {  // 6 seconds at 10 frames per second
    ASSERT_TRUE(segment->encoder.send_frame(frame_of(picture, kBase + i * 1'000'000)));
  }
  ASSERT_TRUE(segment->encoder.finish());
  const auto decoded = media_test::decode_file(write_clip(*segment, dir.path() / "keys.mp4"), 160);
  ASSERT_FALSE(decoded.key_seconds.empty());
  EXPECT_EQ(decoded.key_seconds.front(), 0.0);
  double last = 0;
  for (double key : decoded.key_seconds) {
    EXPECT_LE(key - last, 2.0 + 1e-6);
    last = key;
  }
  EXPECT_GE(last, 4.0);
}

TEST_F(EncoderRoundTrip, FileEncoderNeverReplacesAnExistingFile) {
  const auto path = dir.path() / "taken.mp4";
  std::ofstream(path) << "keep me";
  auto encoder = create_file_encoder(video_settings(320, 240), audio_settings(), path);
  ASSERT_FALSE(encoder);
  EXPECT_EQ(encoder.error().kind, VideoEncoderError::Kind::IoError);
  EXPECT_EQ(rpc::encoder_error_text(encoder.error()), "I/O error: File exists (os error 17)");
  std::ifstream in(path);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "keep me");
}

TEST_F(EncoderRoundTrip, FileEncoderInAMissingFolderIsAnIoError) {
  auto encoder = create_file_encoder(video_settings(320, 240), audio_settings(), dir.path() / "no" / "x.mp4");
  ASSERT_FALSE(encoder);
  EXPECT_EQ(rpc::encoder_error_text(encoder.error()), "I/O error: No such file or directory (os error 2)");
}

TEST_F(EncoderRoundTrip, TwoEncodersFedTheSameFramesShareNothingButThePicture) {
  const auto picture = media_test::two_band_picture(320, 240, kWhite, kBlack);
  auto first = keep_packets(video_settings(320, 240), audio_settings());
  auto second = keep_packets(video_settings(320, 240), audio_settings());
  ASSERT_TRUE(first && second);
  for (int i = 0; i < 60; ++i) {
    const engine::Frame frame = frame_of(picture, kBase + i * kFrameTicks);
    ASSERT_TRUE(first->encoder.send_frame(frame));
    // The later segment starts its own clock at its own first frame.
    if (i >= 30) {
      ASSERT_TRUE(second->encoder.send_frame(frame));
    }
  }
  ASSERT_TRUE(first->encoder.finish());
  ASSERT_TRUE(second->encoder.finish());
  const auto a = media_test::decode_file(write_clip(*first, dir.path() / "a.mp4"), 320);
  const auto b = media_test::decode_file(write_clip(*second, dir.path() / "b.mp4"), 320);
  EXPECT_EQ(a.video_pts.size(), 60u);
  ASSERT_EQ(b.video_pts.size(), 30u);
  EXPECT_EQ(b.video_pts.front(), 0);
  EXPECT_GT(b.top_luma, 200);
  EXPECT_LT(b.bottom_luma, 40);
}

// A segment rotated out before anything arrived, or one whose audio never came.
TEST_F(EncoderRoundTrip, EncoderFinishesWithoutFramesOrWithoutPcm) {
  auto empty = keep_packets(video_settings(160, 120), audio_settings());
  ASSERT_TRUE(empty);
  auto finished = empty->encoder.finish();
  EXPECT_TRUE(finished) << media::describe(finished.error());

  const auto picture = media_test::two_band_picture(160, 120, kWhite, kBlack);
  auto no_pcm = keep_packets(video_settings(160, 120), audio_settings());
  ASSERT_TRUE(no_pcm);
  feed_one_second(no_pcm->encoder, picture, Feed::Frames, false);
  ASSERT_TRUE(no_pcm->encoder.finish());
  const auto file = write_clip(*no_pcm, dir.path() / "no-pcm.mp4");
  const Json probed = media_test::probe(file);
  const Json* video = media_test::stream_of(probed, "video");
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(media_test::number_of(*video, "nb_read_frames"), 60);
}

TEST_F(EncoderRoundTrip, DroppedEncoderStillLeavesAPlayableStream) {
  const auto picture = media_test::two_band_picture(160, 120, kWhite, kBlack);
  std::shared_ptr<const StreamHeader> header;
  std::shared_ptr<std::vector<PacketRef>> packets;
  {
    auto segment = keep_packets(video_settings(160, 120), audio_settings());
    ASSERT_TRUE(segment);
    header = segment->header;
    packets = segment->packets;
    feed_one_second(segment->encoder, picture, Feed::Frames, true);
  }  // teardown without finish: both streams end, the transcode drains
  expect_one_second_mp4(write_clip(header, *packets, dir.path() / "dropped.mp4"), "h264", 160, 120, true);
}

}  // namespace
}  // namespace pelko::media

namespace pelko::media {
namespace {

// A 320x240 I420 picture for a backend driven on the test's thread, and its fill with one
// luma (grey chroma).
AVFrame* flat_picture() {
  AVFrame* picture = av_frame_alloc();
  if (picture == nullptr) return nullptr;
  picture->format = AV_PIX_FMT_YUV420P;
  picture->width = 320;
  picture->height = 240;
  if (av_frame_get_buffer(picture, 32) < 0) av_frame_free(&picture);
  return picture;
}

bool paint_flat(AVFrame& picture, int luma) {
  if (av_frame_make_writable(&picture) < 0) return false;
  for (int plane = 0; plane < 3; ++plane) {
    const int rows = plane == 0 ? 240 : 120;
    for (int y = 0; y < rows; ++y)
      std::fill_n(picture.data[plane] + y * picture.linesize[plane], plane == 0 ? 320 : 160, plane == 0 ? luma : 128);
  }
  return true;
}

// x264 starts some units with 4-byte and others with 3-byte start codes; the zeros
// before a start code are not part of the unit before it.
TEST(AvcSamples, StartCodesBecomeLengthsAndTheParameterSetsAnAvcRecord) {
  const std::vector<std::uint8_t> stream{0, 0, 0, 1,    0x67, 100,  0,    40,   0xac,  // SPS (High, level 4.0)
                                         0, 0, 0, 1,    0x68, 0xee, 0x3c, 0x80,        // PPS
                                         0, 0, 1, 0x65, 0x88, 0x84, 0,    0,           // IDR slice, padded
                                         0, 0, 1, 0x65, 0x01, 0x02};
  ASSERT_TRUE(detail::is_annex_b(stream));
  std::vector<std::uint8_t> samples{9, 9};
  detail::annex_b_to_samples(stream, samples);
  EXPECT_EQ(samples,
            (std::vector<std::uint8_t>{0,    0, 0, 5, 0x67, 100,  0,    40,   0xac, 0, 0, 0, 4,    0x68, 0xee, 0x3c,
                                       0x80, 0, 0, 0, 3,    0x65, 0x88, 0x84, 0,    0, 0, 3, 0x65, 0x01, 0x02}));
  EXPECT_FALSE(detail::is_annex_b(samples));
  EXPECT_EQ(detail::avc_decoder_config(stream),
            (std::vector<std::uint8_t>{1,    100, 0, 40, 0xff, 0xe1, 0,    5,    0x67, 100,  0,    40,
                                       0xac, 1,   0, 4,  0x68, 0xee, 0x3c, 0x80, 0xfd, 0xf8, 0xf8, 0}));
  EXPECT_TRUE(detail::avc_decoder_config(std::vector<std::uint8_t>{0, 0, 1, 0x68, 0xee}).empty()) << "no SPS";
  // Two encoders' sets, the second pair under other ids: each distinct set once, in order.
  const std::vector<std::uint8_t> two{0, 0, 0, 1, 0x67, 100,  0,    40,   0xac,  // SPS 0
                                      0, 0, 0, 1, 0x68, 0xee, 0x3c, 0x80,        // PPS 0
                                      0, 0, 0, 1, 0x67, 100,  0,    40,   0xac,  // SPS 0 again
                                      0, 0, 0, 1, 0x67, 100,  0,    40,   0xb2,  // SPS 1
                                      0, 0, 0, 1, 0x68, 0xce, 0x3c, 0x80};       // PPS 1
  EXPECT_EQ(detail::avc_decoder_config(two),
            (std::vector<std::uint8_t>{1,    100, 0,    40,   0xff, 0xe2, 0,    5,    0x67, 100,  0,    40,   0xac,
                                       0,    5,   0x67, 100,  0,    40,   0xb2, 2,    0,    4,    0x68, 0xee, 0x3c,
                                       0x80, 0,   4,    0x68, 0xce, 0x3c, 0x80, 0xfd, 0xf8, 0xf8, 0}));
}

// The replay buffer's road: one packet encoder, a key frame asked for mid-stream, and
// a clip muxed from that key frame on; a still end lasts until the cut.
TEST_F(EncoderRoundTrip, PacketsFromAKeyFrameOnMuxIntoAClipThatLastsUntilTheCut) {
  std::mutex mutex;
  std::vector<PacketRef> packets;
  auto encoder =
      create_packet_encoder(video_settings(320, 240), audio_settings(), [&](std::shared_ptr<EncodedPacket> p) {
        std::lock_guard lock(mutex);
        packets.push_back(std::move(p));
      });
  ASSERT_TRUE(encoder) << media::describe(encoder.error());
  const auto white = media_test::two_band_picture(320, 240, kWhite, kBlack);
  const auto black = media_test::two_band_picture(320, 240, kBlack, kWhite);
  for (int i = 0; i < 120; ++i) {
    if (i == 70) {
      ASSERT_TRUE(encoder->encoder.request_key_frame());
    }
    ASSERT_TRUE(encoder->encoder.send_frame(frame_of(i % 2 ? white : black, kBase + i * kFrameTicks)));
    // Faster than real time: let the queue (one second) empty now and then.
    if (i % 30 == 29) {
      ASSERT_TRUE(encoder->encoder.drain_point()(std::chrono::seconds(10)));
    }
  }
  ASSERT_EQ(encoder->encoder.frames_dropped(), 0u);
  for (int block = 0; block < 200; ++block) {
    ASSERT_TRUE(encoder->encoder.send_audio_buffer(media_test::tone_block(480, 2, 48'000, block * 480)));
  }
  ASSERT_TRUE(encoder->encoder.finish());
  ASSERT_TRUE(encoder->header);

  const std::int64_t start = 70 * kFrameTicks;  // on the encoder's clock
  std::vector<PacketRef> run;
  for (const auto& p : packets) {
    if (p->video && p->pts == start) {
      EXPECT_TRUE(p->key) << "the asked-for key frame";
    }
    if (p->pts >= start) run.push_back(p);
  }
  MemoryStream stream;
  const std::int64_t end = start + 15'000'000;  // the picture stayed on screen until 1.5 s after the key frame
  ASSERT_TRUE(write_packets_mp4(*encoder->header, run, start, end, stream));
  const auto file = write_stream(stream, dir.path() / "clip.mp4");
  const Json probed = media_test::probe(file);
  const Json* video = media_test::stream_of(probed, "video");
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(media_test::number_of(*video, "nb_read_frames"), 50);
  EXPECT_NEAR(media_test::number_of(*video, "duration"), 1.5, 0.02);
  const Json* audio = media_test::stream_of(probed, "audio");
  ASSERT_NE(audio, nullptr);
  EXPECT_NEAR(media_test::number_of(*audio, "duration"), 2.0 - 70.0 / 60, 0.05);
  const auto decoded = media_test::decode_file(file, 320);
  ASSERT_FALSE(decoded.key_seconds.empty());
  EXPECT_EQ(decoded.key_seconds.front(), 0.0);
  EXPECT_EQ(decoded.video_pts.front(), 0);
}

// Speed steps taken mid-stream (faster to the fastest, none beyond it, then one back):
// each starts at a key frame whose parameter sets are all in the track's header, the
// CAVLC step's under ids of its own, and a clip over all of them plays every picture.
TEST_F(EncoderRoundTrip, SpeedStepsMidStreamKeepEveryPictureOfAClip) {
  std::vector<PacketRef> packets;  // the backend is driven on this thread
  auto backend = detail::open_libav_backend(
      video_settings(320, 240), audio_settings(false),
      PacketSink([&](std::shared_ptr<EncodedPacket> p) { packets.push_back(std::move(p)); }));
  ASSERT_TRUE(backend) << media::describe(backend.error());
  detail::TranscodeBackend& b = **backend;
  const auto header = b.stream_header();
  ASSERT_TRUE(header);
  ASSERT_TRUE(b.start());
  AVFrame* picture = flat_picture();
  ASSERT_NE(picture, nullptr);
  std::vector<std::string> steps;
  for (int i = 0; i < 120; ++i) {
    if (i == 30 || i == 45 || i == 60 || i == 75 || i == 90) {
      if (i == 90) {
        EXPECT_FALSE(b.change_speed(1, false)) << "no step beyond the fastest";
      }
      auto step = b.change_speed(i == 90 ? -1 : 1, false);
      ASSERT_TRUE(step);
      steps.push_back(*step);
    }
    ASSERT_TRUE(paint_flat(*picture, 16 + i));  // a slow fade: no scene cuts
    picture->pict_type = AV_PICTURE_TYPE_NONE;
    ASSERT_TRUE(b.write_video(*picture, i * kFrameTicks));
  }
  av_frame_free(&picture);
  ASSERT_TRUE(b.end_video());
  ASSERT_TRUE(b.finish());
  EXPECT_EQ(steps,
            (std::vector<std::string>{
                "preset superfast without subpixel motion search",
                "preset superfast without subpixel motion search, partitions, deblocking or adaptive quantisation",
                "preset superfast without subpixel motion search, partitions, deblocking, adaptive quantisation or "
                "CABAC",
                "preset superfast without subpixel motion search, partitions, deblocking, adaptive quantisation or "
                "CABAC, in twice as many threads",
                "preset superfast without subpixel motion search, partitions, deblocking, adaptive quantisation or "
                "CABAC"}));
  // The NAL unit of the given type in an MP4 sample (each unit behind its 4-byte length).
  const auto nal_unit = [](const std::vector<std::uint8_t>& data, std::uint8_t type) {
    for (std::size_t at = 0; at + 5 <= data.size();) {
      const std::size_t size =
          std::size_t{data[at]} << 24 | std::size_t{data[at + 1]} << 16 | std::size_t{data[at + 2]} << 8 | data[at + 3];
      if (size == 0 || at + 4 + size > data.size()) break;
      if ((data[at + 4] & 0x1f) == type)
        return std::vector<std::uint8_t>(data.begin() + at + 4, data.begin() + at + 4 + size);
      at += 4 + size;
    }
    return std::vector<std::uint8_t>{};
  };
  // The avcC record's sets: SPS and PPS, each behind its 2-byte length.
  std::vector<std::vector<std::uint8_t>> header_sets;
  {
    const std::span<const std::uint8_t> avcc(header->video->extradata,
                                             static_cast<std::size_t>(header->video->extradata_size));
    ASSERT_GE(avcc.size(), 7u);
    std::size_t at = 5;
    for (std::size_t count : {std::size_t{0}, std::size_t{1}}) {
      ASSERT_LT(at, avcc.size());
      const std::size_t sets = count == 0 ? (avcc[at] & 0x1f) : avcc[at];
      ++at;
      for (std::size_t n = 0; n < sets; ++n) {
        ASSERT_LE(at + 2, avcc.size());
        const std::size_t size = std::size_t{avcc[at]} << 8 | avcc[at + 1];
        ASSERT_LE(at + 2 + size, avcc.size());
        header_sets.emplace_back(avcc.begin() + static_cast<std::ptrdiff_t>(at + 2),
                                 avcc.begin() + static_cast<std::ptrdiff_t>(at + 2 + size));
        at += 2 + size;
      }
    }
  }
  EXPECT_EQ(header_sets.size(), 4u) << "two pairs of parameter sets";
  std::vector<std::int64_t> keys;
  std::set<std::vector<std::uint8_t>> pps_seen;
  for (const auto& p : packets) {
    if (!p->video || !p->key) continue;
    keys.push_back((p->pts + kFrameTicks / 2) / kFrameTicks);
    const auto sps = nal_unit(p->data, 7), pps = nal_unit(p->data, 8);
    ASSERT_FALSE(sps.empty() || pps.empty()) << "the key frame at " << keys.back() << " carries its parameter sets";
    // A set that is not in the header would not match the track.
    EXPECT_NE(std::ranges::find(header_sets, sps), header_sets.end()) << "the key frame at " << keys.back();
    EXPECT_NE(std::ranges::find(header_sets, pps), header_sets.end()) << "the key frame at " << keys.back();
    pps_seen.insert(pps);
  }
  EXPECT_EQ(keys, (std::vector<std::int64_t>{0, 30, 45, 60, 75, 90}));
  EXPECT_EQ(pps_seen.size(), 2u) << "the CAVLC step's own picture parameter set";

  MemoryStream stream;
  ASSERT_TRUE(write_packets_mp4(*header, packets, 0, 120 * kFrameTicks, stream));
  const auto file = write_stream(stream, dir.path() / "steps.mp4");
  const Json probed = media_test::probe(file);
  const Json* video = media_test::stream_of(probed, "video");
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(media_test::number_of(*video, "nb_read_frames"), 120);
  const auto decoded = media_test::decode_file(file, 320);
  EXPECT_EQ(decoded.key_seconds.size(), 6u);

  // A clip that starts in the CAVLC step decodes its pictures from the header's sets.
  std::vector<PacketRef> fastest;
  for (const auto& p : packets)
    if (p->pts >= 60 * kFrameTicks) fastest.push_back(p);
  MemoryStream late;
  ASSERT_TRUE(write_packets_mp4(*header, fastest, 60 * kFrameTicks, 120 * kFrameTicks, late));
  const auto late_decoded = media_test::decode_file(write_stream(late, dir.path() / "fastest.mp4"), 320);
  EXPECT_EQ(late_decoded.video_pts.size(), 60u);
  EXPECT_NEAR(late_decoded.top_luma, 16 + 60, 3);
}

// An urgent faster change (pictures being lost) passes over the steps that save little,
// straight to CAVLC and then to more threads; a step back still goes one step, and the
// clip over the jumps plays every picture.
TEST_F(EncoderRoundTrip, UrgentSpeedStepsPassOverTheStepsThatSaveLittle) {
  std::vector<PacketRef> packets;
  auto backend = detail::open_libav_backend(
      video_settings(320, 240), audio_settings(false),
      PacketSink([&](std::shared_ptr<EncodedPacket> p) { packets.push_back(std::move(p)); }));
  ASSERT_TRUE(backend) << media::describe(backend.error());
  detail::TranscodeBackend& b = **backend;
  ASSERT_TRUE(b.start());
  AVFrame* picture = flat_picture();
  ASSERT_NE(picture, nullptr);
  constexpr const char* kCavlc =
      "preset superfast without subpixel motion search, partitions, deblocking, adaptive quantisation or CABAC";
  const std::string threads = std::string(kCavlc) + ", in twice as many threads";
  struct Change {
    int at;  // the picture it comes before
    int direction;
    bool urgent;
    std::optional<std::string> name;
  };
  const std::vector<Change> changes = {
      {10, 1, true, kCavlc},
      {20, 1, true, threads},
      {25, 1, true, std::nullopt},
      {30, -1, false, kCavlc},
      {40, -1, false,
       "preset superfast without subpixel motion search, partitions, deblocking or adaptive quantisation"},
  };
  auto next = changes.begin();
  for (int i = 0; i < 50; ++i) {
    for (; next != changes.end() && next->at == i; ++next)
      EXPECT_EQ(b.change_speed(next->direction, next->urgent), next->name) << "before picture " << i;
    ASSERT_TRUE(paint_flat(*picture, 16 + i));
    picture->pict_type = AV_PICTURE_TYPE_NONE;
    ASSERT_TRUE(b.write_video(*picture, i * kFrameTicks));
  }
  av_frame_free(&picture);
  ASSERT_TRUE(b.end_video());
  ASSERT_TRUE(b.finish());
  MemoryStream stream;
  ASSERT_TRUE(write_packets_mp4(*b.stream_header(), packets, 0, 50 * kFrameTicks, stream));
  const auto decoded = media_test::decode_file(write_stream(stream, dir.path() / "urgent.mp4"), 320);
  EXPECT_EQ(decoded.video_pts.size(), 50u);
  EXPECT_EQ(decoded.key_seconds.size(), 5u) << "a key frame at the start and at each step taken";
}

// The sound decodes back close to what went in, at a rate per channel on either side of
// where the encoder's search changes: a different tone in each channel, so a swapped or
// mixed channel shows, and a faint noise the encoder must code too.
TEST_F(EncoderRoundTrip, SoundDecodesCloseToItsInputAtHighAndLowRates) {
  struct Case {
    std::uint32_t bitrate;
    std::uint32_t channels;
  };
  for (const Case c : {Case{192'000, 2}, Case{64'000, 2}, Case{128'000, 1}}) {
    SCOPED_TRACE(fmt::format("{} bit/s, {} channels", c.bitrate, c.channels));
    constexpr int kRate = 48'000, kSeconds = 3;
    const int channels = static_cast<int>(c.channels);
    std::vector<std::int16_t> input(static_cast<std::size_t>(kRate * kSeconds * channels));
    std::minstd_rand noise(7);
    for (std::size_t i = 0; i < input.size(); ++i) {
      const double t = static_cast<double>(i / c.channels) / kRate;
      const double hz = i % c.channels == 0 ? 440 : 1000;
      input[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * hz * t) + static_cast<int>(noise() % 160) - 80);
    }
    auto audio = audio_settings();
    audio.bitrate = c.bitrate;
    audio.channel_count = c.channels;
    auto video = video_settings(160, 120);
    video.disabled = true;
    const auto path = dir.path() / fmt::format("sound-{}-{}.mp4", c.bitrate, c.channels);
    auto encoder = create_file_encoder(video, audio, path);
    ASSERT_TRUE(encoder) << media::describe(encoder.error());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(input.data());
    const std::size_t block = kRate / 100 * c.channels * 2;
    for (std::size_t at = 0; at < input.size() * 2; at += block)
      ASSERT_TRUE(encoder->send_audio_buffer({bytes + at, block}));
    auto finished = finish_encoder(std::move(*encoder));
    ASSERT_TRUE(finished) << media::describe(finished.error());

    EXPECT_LE(static_cast<double>(std::filesystem::file_size(path)) * 8 / kSeconds, c.bitrate * 1.15)
        << "no more than the rate asked";
    auto decoded_text = media_test::run_program({"ffmpeg", "-v", "error", "-i", path.string(), "-f", "s16le", "-"});
    ASSERT_TRUE(decoded_text);
    std::vector<std::int16_t> decoded(decoded_text->size() / 2);
    std::memcpy(decoded.data(), decoded_text->data(), decoded.size() * 2);
    ASSERT_NEAR(static_cast<double>(decoded.size()), static_cast<double>(input.size()), 2048.0 * channels);
    // Signal to error, per channel, over the middle second (clear of the edges).
    for (int ch = 0; ch < channels; ++ch) {
      double signal = 0, error = 0;
      for (std::size_t f = kRate; f < 2 * kRate; ++f) {
        const double x = input[f * c.channels + ch], y = decoded[f * c.channels + ch];
        signal += x * x;
        error += (x - y) * (x - y);
      }
      EXPECT_GT(10 * std::log10(signal / std::max(error, 1.0)), 20.0) << "channel " << ch;
    }
  }
}

}  // namespace
}  // namespace pelko::media
