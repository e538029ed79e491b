// The cue sounds are synthesised by the compiler: each image below is a
// constexpr WAV file (header, an info or padding chunk, and the samples), so
// the executable carries finished files in read-only data and nothing is
// computed or allocated when a cue plays.
#include "engine/cues/sounds.h"

#include <array>
#include <cstddef>

namespace pelko::cues {
namespace {

constexpr double kTau = 6.283185307179586;

// sin(2*pi*turns); a short odd polynomial after reduction to [-pi, pi] is well
// below one step of 16-bit audio.
constexpr double sine_turns(double turns) {
  turns -= static_cast<double>(static_cast<long long>(turns));
  if (turns < 0) turns += 1;
  double r = turns * kTau - kTau / 2;
  double r2 = r * r;
  double s = r * (1 - r2 / 6 * (1 - r2 / 20 * (1 - r2 / 42 * (1 - r2 / 72 * (1 - r2 / 110 * (1 - r2 / 156))))));
  return -s;
}

constexpr double exp_negative(double x) {  // e^x for x <= 0
  int halvings = 0;
  while (x < -0.5) {
    x /= 2;
    ++halvings;
  }
  double term = 1, sum = 1;
  for (int n = 1; n < 12; ++n) {
    term *= x / n;
    sum += term;
  }
  while (halvings-- > 0) sum *= sum;
  return sum;
}

// One cycle of the tone: the fundamental with a quieter octave for colour.
constexpr int kCycleBits = 11;
constexpr auto kCycle = [] {
  std::array<double, 1u << kCycleBits> cycle{};
  for (std::size_t i = 0; i < cycle.size(); ++i) {
    double t = static_cast<double>(i) / cycle.size();
    cycle[i] = (sine_turns(t) + 0.25 * sine_turns(2 * t)) / 1.25;
  }
  return cycle;
}();

// One struck tone: a short attack, then exponential decay, its pitch gliding
// linearly from `from_hz` to `to_hz`.
struct Note {
  double start_s;
  double length_s;
  double from_hz;
  double to_hz;
  double level;  // of full scale
  double decay_s;
};

struct CueSound {
  std::uint32_t sample_rate;
  std::uint16_t channels;
  std::uint32_t data_bytes;
  std::array<char, 4> extra_id;  // "LIST" or "PAD "
  std::uint32_t extra_bytes;     // payload of that chunk
  std::string_view title;        // INAM text of a LIST chunk
  const Note* notes;
  std::size_t note_count;
};

constexpr std::size_t file_size(const CueSound& c) { return 12 + 8 + 16 + 8 + c.extra_bytes + 8 + c.data_bytes; }

template <std::size_t N>
struct Writer {
  std::array<std::uint8_t, N>& out;
  std::size_t at = 0;
  constexpr void u8(std::uint8_t v) { out[at++] = v; }
  constexpr void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v & 0xff));
    u8(static_cast<std::uint8_t>(v >> 8));
  }
  constexpr void u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>((v >> (8 * i)) & 0xff));
  }
  constexpr void id(std::string_view four) {
    for (char c : four) u8(static_cast<std::uint8_t>(c));
  }
};

template <std::size_t N>
constexpr std::array<std::uint8_t, N> build(const CueSound& c) {
  std::array<std::uint8_t, N> image{};
  Writer<N> w{image};
  w.id("RIFF");
  w.u32(static_cast<std::uint32_t>(N - 8));
  w.id("WAVE");
  w.id("fmt ");
  w.u32(16);
  w.u16(1);
  w.u16(c.channels);
  w.u32(c.sample_rate);
  w.u32(c.sample_rate * c.channels * 2);
  w.u16(static_cast<std::uint16_t>(c.channels * 2));
  w.u16(16);
  w.id(std::string_view(c.extra_id.data(), 4));
  w.u32(c.extra_bytes);
  if (c.extra_id[0] == 'L') {
    // LIST/INFO with one INAM entry, zero-padded to the chunk's size.
    w.id("INFO");
    w.id("INAM");
    w.u32(c.extra_bytes - 12);
    for (std::uint32_t i = 0; i < c.extra_bytes - 12; ++i)
      w.u8(i < c.title.size() ? static_cast<std::uint8_t>(c.title[i]) : 0);
  } else {
    w.at += c.extra_bytes;  // already zero
  }
  w.id("data");
  w.u32(c.data_bytes);

  // Integer phase accumulators into a one-cycle table keep the compiler's
  // evaluation cheap enough for a second of audio.
  constexpr std::size_t kMaxNotes = 4;
  struct Voice {
    std::uint32_t first = 0, last = 0;  // frame range
    std::uint32_t phase = 0;
    double step = 0, step_change = 0;  // phase increment per frame, and its change per frame
    double envelope = 0, decay = 0, level = 0;
  } voices[kMaxNotes];
  const double rate = c.sample_rate;
  const double fade = 0.006 * rate;  // soft edges: no clicks
  for (std::size_t n = 0; n < c.note_count; ++n) {
    const Note& note = c.notes[n];
    Voice& v = voices[n];
    v.first = static_cast<std::uint32_t>(note.start_s * rate);
    v.last = v.first + static_cast<std::uint32_t>(note.length_s * rate);
    v.step = note.from_hz / rate * 4294967296.0;
    v.step_change = (note.to_hz - note.from_hz) / rate * 4294967296.0 / (note.length_s * rate);
    v.envelope = 1;
    v.decay = exp_negative(-1.0 / (note.decay_s * rate));
    v.level = note.level * 32767;
  }
  // After the last note the samples stay zero: the tail is silence, and the
  // compiler need not evaluate it.
  std::uint32_t frames = 0;
  for (std::size_t n = 0; n < c.note_count; ++n) frames = voices[n].last > frames ? voices[n].last : frames;
  if (frames > c.data_bytes / (2u * c.channels)) frames = c.data_bytes / (2u * c.channels);
  for (std::uint32_t f = 0; f < frames; ++f) {
    double sample = 0;
    for (std::size_t n = 0; n < c.note_count; ++n) {
      Voice& v = voices[n];
      if (f < v.first || f >= v.last) continue;
      double since = f - v.first, until = v.last - f;
      double edge = since < fade ? since / fade : until < fade ? until / fade : 1.0;
      sample += v.level * v.envelope * edge * kCycle[v.phase >> (32 - kCycleBits)];
      v.phase += static_cast<std::uint32_t>(v.step);
      v.step += v.step_change;
      v.envelope *= v.decay;
    }
    if (sample > 32767) sample = 32767;
    if (sample < -32767) sample = -32767;
    auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(sample));
    for (std::uint16_t ch = 0; ch < c.channels; ++ch) {
      image[w.at++] = static_cast<std::uint8_t>(bits & 0xff);
      image[w.at++] = static_cast<std::uint8_t>(bits >> 8);
    }
  }
  return image;
}

// Rising fifth: a recording has started.
constexpr Note kStartedNotes[] = {{0.00, 0.22, 587.33, 587.33, 0.35, 0.07}, {0.12, 0.45, 880.00, 880.00, 0.35, 0.12}};
// Falling fifth: it has stopped.
constexpr Note kStoppedNotes[] = {{0.00, 0.22, 880.00, 880.00, 0.35, 0.07}, {0.12, 0.45, 587.33, 587.33, 0.35, 0.12}};
// Upward sweep: the replay buffer is listening.
constexpr Note kReplayNotes[] = {{0.00, 0.40, 520.00, 1040.00, 0.40, 0.20}};
// Two quick ticks and a bright chime: a clip was asked for.
constexpr Note kSaveNotes[] = {{0.00, 0.05, 1318.51, 1318.51, 0.30, 0.02},
                               {0.07, 0.05, 1318.51, 1318.51, 0.30, 0.02},
                               {0.14, 0.46, 1760.00, 1760.00, 0.30, 0.12}};

constexpr CueSound kStarted{48000, 2, 249856, {'L', 'I', 'S', 'T'}, 26, "Recording on", kStartedNotes, 2};
constexpr CueSound kStopped{44100,         2, 163364, {'L', 'I', 'S', 'T'}, 86, "Pelko Clips: recording stopped",
                            kStoppedNotes, 2};
constexpr CueSound kReplay{44100, 1, 38676, {'P', 'A', 'D', ' '}, 4044, "", kReplayNotes, 1};
constexpr CueSound kSave{44100, 2, 251372, {'L', 'I', 'S', 'T'}, 88, "Pelko Clips: clip save requested", kSaveNotes, 3};

constexpr auto kStartedWav = build<file_size(kStarted)>(kStarted);
constexpr auto kStoppedWav = build<file_size(kStopped)>(kStopped);
constexpr auto kReplayWav = build<file_size(kReplay)>(kReplay);
constexpr auto kSaveWav = build<file_size(kSave)>(kSave);

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}
bool is_id(std::span<const std::uint8_t> b, std::size_t at, std::string_view id) {
  for (std::size_t i = 0; i < 4; ++i)
    if (b[at + i] != static_cast<std::uint8_t>(id[i])) return false;
  return true;
}

}  // namespace

std::span<const std::uint8_t> cue_wav(std::uint8_t cue) {
  switch (cue) {
    case 0: return kStartedWav;
    case 1: return kStoppedWav;
    case 2: return kReplayWav;
    case 3: return kSaveWav;
    default: return {};
  }
}

std::string_view cue_name(std::uint8_t cue) {
  switch (cue) {
    case 0: return "recording started";
    case 1: return "recording stopped";
    case 2: return "replay buffer started";
    case 3: return "clip save requested";
    default: return "";
  }
}

std::expected<Pcm, std::string> read_wav(std::span<const std::uint8_t> b) {
  if (b.size() < 12 || !is_id(b, 0, "RIFF") || !is_id(b, 8, "WAVE"))
    return std::unexpected(std::string("not a RIFF/WAVE image"));
  Pcm pcm;
  bool have_format = false;
  std::size_t at = 12;
  while (at + 8 <= b.size()) {
    std::uint32_t size = le32(b, at + 4);
    std::size_t body = at + 8;
    if (size > b.size() - body) return std::unexpected(std::string("a chunk runs past the end of the image"));
    if (is_id(b, at, "fmt ")) {
      if (size < 16) return std::unexpected(std::string("the \"fmt \" chunk is too short"));
      pcm.format_tag = le16(b, body);
      pcm.channels = le16(b, body + 2);
      pcm.sample_rate = le32(b, body + 4);
      pcm.bits_per_sample = le16(b, body + 14);
      have_format = true;
    } else if (is_id(b, at, "data")) {
      if (!have_format) return std::unexpected(std::string("the \"data\" chunk comes before \"fmt \""));
      if (pcm.format_tag != 1 || pcm.bits_per_sample != 16 || pcm.channels == 0 || pcm.sample_rate == 0)
        return std::unexpected(std::string("only 16-bit PCM is supported"));
      pcm.samples = b.subspan(body, size);
      return pcm;
    }
    at = body + size + (size & 1);
  }
  return std::unexpected(std::string("no \"data\" chunk"));
}

}  // namespace pelko::cues
