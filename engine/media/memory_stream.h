#pragma once
// A growable, seekable byte stream in memory, kept in fixed-size chunks so that a
// long replay segment grows without ever copying what it already holds.
//
// Thread safety: every member takes the stream's lock, so the muxer may write on
// the transcode thread while the owner reads size() for its figures.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace pelko::media {

class MemoryStream {
 public:
  enum class Whence { Set, Current, End };
  static constexpr std::size_t kChunkSize = 1 << 20;

  MemoryStream() = default;
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;

  std::uint64_t size() const;
  std::uint64_t position() const;

  // Writes at the position and moves it past the bytes; writing past the end
  // grows the stream, and a gap left by an earlier seek reads as zeros.
  void write(std::span<const std::uint8_t> bytes);
  // The new position; refused when it would be negative.
  std::expected<std::uint64_t, std::string> seek(std::int64_t offset, Whence whence);

  // Copies up to out.size() bytes from `offset`; returns how many were copied.
  std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
  // The whole stream as one string of bytes.
  std::string read_all() const;
  // Visits the stream's bytes in order, chunk by chunk, without copying them.
  void for_each_chunk(const std::function<void(std::span<const std::uint8_t>)>& visit) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<std::uint8_t[]>> chunks_;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
};

}  // namespace pelko::media
