// Byte streams in the manner of Go's io.Reader and io.Writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/error.h"

namespace base {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at least one byte into buf (buf is never empty). The end of the
  // stream is the error ErrEOF(); a failure is any other error.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data, or fails. One call is one write of the stream.
  virtual Status Write(ByteView data) = 0;
};

// Reads exactly buf.size() bytes. A stream that ends before the first byte
// gives ErrEOF(); one that ends part-way gives ErrUnexpectedEOF(); any other
// failure is passed up unchanged.
Status ReadFull(Reader& r, std::span<uint8_t> buf);

// A Reader over a fixed buffer, and a Writer that appends to a vector.
class MemReader final : public Reader {
 public:
  explicit MemReader(ByteView data) : data_(data) {}
  // It only borrows the bytes: a temporary would be gone before the reads.
  explicit MemReader(Bytes&&) = delete;
  Result<size_t> Read(std::span<uint8_t> buf) override;
  size_t remaining() const { return data_.size() - pos_; }

 private:
  ByteView data_;
  size_t pos_ = 0;
};

class MemWriter final : public Writer {
 public:
  Status Write(ByteView data) override {
    out.insert(out.end(), data.begin(), data.end());
    ++writes;
    return {};
  }
  Bytes out;
  int writes = 0;
};

// Gathers writes in memory and hands them on in one write at Flush(), so the
// two pieces of a frame (or several frames) become one write of the stream
// below: one TLS record and one system call instead of two.
class BufferedWriter final : public Writer {
 public:
  explicit BufferedWriter(Writer& w) : w_(w) {}
  Status Write(ByteView data) override {
    buf_.insert(buf_.end(), data.begin(), data.end());
    return {};
  }
  // Writes what was gathered; the buffer keeps its storage for next time.
  Status Flush() {
    if (buf_.empty()) return {};
    auto st = w_.Write(buf_);
    buf_.clear();
    return st;
  }
  size_t buffered() const { return buf_.size(); }

 private:
  Writer& w_;
  Bytes buf_;
};

}  // namespace base
