// H.264 in the form an MP4 sample holds it: each NAL unit behind its 4-byte length
// instead of an Annex B start code, with the parameter sets in an avcC record.
#include <algorithm>
#include <cstring>

#include "engine/media/libav/transcode.h"

namespace pelko::media::detail {

namespace {

// Where the next start code (00 00 01) at or after `from` begins, or `size`.
std::size_t next_start_code(const std::uint8_t* data, std::size_t size, std::size_t from) {
  for (std::size_t at = from + 2; at < size;) {
    const void* one = std::memchr(data + at, 1, size - at);
    if (one == nullptr) break;
    at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(one) - data);
    if (data[at - 1] == 0 && data[at - 2] == 0) return at - 2;
    ++at;
  }
  return size;
}

// Calls `visit(begin, size)` for each NAL unit of an Annex B stream, without the zeros
// that pad it up to the next start code.
template <typename Visit>
void for_each_nal_unit(std::span<const std::uint8_t> stream, Visit visit) {
  const std::uint8_t* data = stream.data();
  const std::size_t size = stream.size();
  std::size_t at = next_start_code(data, size, 0);
  while (at < size) {
    const std::size_t begin = at + 3;
    const std::size_t next = next_start_code(data, size, begin);
    std::size_t end = next;
    while (end > begin && data[end - 1] == 0) --end;
    if (end > begin) visit(data + begin, end - begin);
    at = next;
  }
}

void put_be(std::vector<std::uint8_t>& out, std::size_t value, int bytes) {
  for (int shift = 8 * (bytes - 1); shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

}  // namespace

bool is_annex_b(std::span<const std::uint8_t> stream) {
  return stream.size() >= 4 && stream[0] == 0 && stream[1] == 0 &&
         (stream[2] == 1 || (stream[2] == 0 && stream[3] == 1));
}

void annex_b_to_samples(std::span<const std::uint8_t> stream, std::vector<std::uint8_t>& out) {
  out.clear();
  out.reserve(stream.size() + 16);
  for_each_nal_unit(stream, [&](const std::uint8_t* nal, std::size_t size) {
    put_be(out, size, 4);
    out.insert(out.end(), nal, nal + size);
  });
}

std::vector<std::uint8_t> avc_decoder_config(std::span<const std::uint8_t> parameter_sets) {
  // Each distinct set once, in the order met: the speed steps' encoders repeat the same
  // sets, and a step with its own ids adds its pair.
  std::vector<std::span<const std::uint8_t>> sps, pps;
  bool fits = true;
  const auto add = [&](std::vector<std::span<const std::uint8_t>>& sets, std::span<const std::uint8_t> set) {
    for (const auto& known : sets)
      if (std::ranges::equal(known, set)) return;
    fits = fits && set.size() <= 0xffff;
    sets.push_back(set);
  };
  for_each_nal_unit(parameter_sets, [&](const std::uint8_t* nal, std::size_t size) {
    const int type = nal[0] & 0x1f;
    if (type == 7 && size >= 4) add(sps, {nal, size});
    if (type == 8) add(pps, {nal, size});
  });
  if (sps.empty() || pps.empty() || !fits || sps.size() > 31 || pps.size() > 255) return {};
  const auto& first = sps.front();
  std::vector<std::uint8_t> out{1, first[1], first[2], first[3], 0xff, static_cast<std::uint8_t>(0xe0 | sps.size())};
  const auto put_sets = [&](const std::vector<std::span<const std::uint8_t>>& sets) {
    for (const auto& set : sets) {
      put_be(out, set.size(), 2);
      out.insert(out.end(), set.begin(), set.end());
    }
  };
  put_sets(sps);
  out.push_back(static_cast<std::uint8_t>(pps.size()));
  put_sets(pps);
  // The high profiles' fields: the pictures are always 8-bit 4:2:0.
  const int profile = first[1];
  if (profile == 100 || profile == 110 || profile == 122 || profile == 144) {
    out.insert(out.end(), {0xfd, 0xf8, 0xf8, 0x00});
  }
  return out;
}

}  // namespace pelko::media::detail
