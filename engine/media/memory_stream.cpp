/*
 * Keeps a growable byte stream in fixed-size zeroed chunks, so growth adds chunks and leaves
 * stored bytes where they are. Writes and seeks share one cursor, while reads take an explicit
 * offset or walk the chunks and leave the cursor alone. The chunks must cover at least size_
 * bytes, since the read paths index them without a further check. Each access to this state holds
 * mutex_.
 */
#include "engine/media/memory_stream.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace pelko::media {

std::uint64_t MemoryStream::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

std::uint64_t MemoryStream::position() const {
  std::lock_guard lock(mutex_);
  return position_;
}

void MemoryStream::write(std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  // After a seek past the end, even an empty write extends size_ to the cursor.
  std::uint64_t end = position_ + bytes.size();
  // A seek past the end leaves a gap that must read as zeros: new chunks start zeroed.
  while (chunks_.size() * kChunkSize < end) {
    chunks_.push_back(std::make_unique<std::uint8_t[]>(kChunkSize));
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    std::uint64_t at = position_ + done;
    std::size_t offset = at % kChunkSize;
    // Stops at the chunk boundary: with 8-byte chunks, 5 bytes at position 6 copy as 2, then 3.
    std::size_t count = std::min(kChunkSize - offset, bytes.size() - done);
    std::memcpy(chunks_[at / kChunkSize].get() + offset, bytes.data() + done, count);
    done += count;
  }
  position_ = end;
  size_ = std::max(size_, end);
}

std::expected<std::uint64_t, std::string> MemoryStream::seek(std::int64_t offset, Whence whence) {
  std::lock_guard lock(mutex_);
  std::int64_t base = 0;
  switch (whence) {
    case Whence::Set: base = 0; break;
    case Whence::Current: base = static_cast<std::int64_t>(position_); break;
    case Whence::End: base = static_cast<std::int64_t>(size_); break;
  }
  // base is never negative here, so adding a negative offset cannot overflow; only positive
  // offsets need the limit test. With size 10, End and -4 gives 6, while -11 fails and leaves the
  // cursor unchanged.
  if ((offset < 0 && base + offset < 0) || (offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset)) {
    return std::unexpected("seek to a position outside the stream");
  }
  position_ = static_cast<std::uint64_t>(base + offset);
  return position_;
}

std::size_t MemoryStream::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::lock_guard lock(mutex_);
  if (offset >= size_) return 0;
  // The early return keeps this subtraction from wrapping; a read crossing the end is shortened.
  std::size_t total = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - offset));
  std::size_t done = 0;
  while (done < total) {
    std::uint64_t at = offset + done;
    std::size_t in_chunk = at % kChunkSize;
    std::size_t count = std::min(kChunkSize - in_chunk, total - done);
    std::memcpy(out.data() + done, chunks_[at / kChunkSize].get() + in_chunk, count);
    done += count;
  }
  return total;
}

std::string MemoryStream::read_all() const {
  std::string out;
  // The lock is released between this call and the walk, so the size is only a reservation hint.
  out.reserve(static_cast<std::size_t>(size()));
  for_each_chunk([&](std::span<const std::uint8_t> bytes) {
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  });
  return out;
}

void MemoryStream::for_each_chunk(const std::function<void(std::span<const std::uint8_t>)>& visit) const {
  std::lock_guard lock(mutex_);
  std::uint64_t left = size_;
  for (const auto& chunk : chunks_) {
    if (left == 0) break;
    std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunkSize));
    // Runs under the lock, so a slow visitor blocks other users of the stream.
    visit({chunk.get(), count});
    left -= count;
  }
}

}  // namespace pelko::media
