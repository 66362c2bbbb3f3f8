// Buffered byte streams between a connection and the wire codec. The reader
// and writer take plain callables, so any byte stream (a socket, a TLS
// layer, a test string) can sit underneath.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace imapwire {

// Reads at least one byte into the buffer; 0 means the stream has ended.
using ReadFunc = std::function<util::Result<size_t>(std::span<char>)>;
// Writes all of the bytes, or fails.
using WriteFunc = std::function<util::Status(std::string_view)>;

class BufferedReader {
 public:
  explicit BufferedReader(ReadFunc source, size_t size = 4096) : source_(std::move(source)), buf_(size) {}
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  // Further reads come from source; bytes already buffered are read first.
  void SetSource(ReadFunc source) { source_ = std::move(source); }
  // The bytes read from the source and not yet consumed.
  std::string_view Buffered() const { return std::string_view(buf_.data() + pos_, end_ - pos_); }

  // Reads up to out.size() bytes: from the buffer when it holds some, else
  // straight from the source. 0 at the end of the stream.
  util::Result<size_t> Read(std::span<char> out);

  // For the decoder: the buffer refilled when empty. False at the end of the
  // stream (err untouched) or on a read error (err set).
  bool Fill(util::Error* err);
  bool Empty() const { return pos_ == end_; }
  unsigned char Take() { return static_cast<unsigned char>(buf_[pos_++]); }
  unsigned char PeekBuffered() const { return static_cast<unsigned char>(buf_[pos_]); }
  // Puts back the last byte taken; possible only right after Take.
  bool Unread() {
    if (pos_ == 0) return false;
    --pos_;
    return true;
  }
  // Bytes consumed from this reader so far.
  int64_t Consumed() const { return base_ + int64_t(pos_); }
  // Direct access for scanning runs of bytes in place.
  const char* Data() const { return buf_.data() + pos_; }
  void Advance(size_t n) { pos_ += n; }

 private:
  ReadFunc source_;
  std::vector<char> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  int64_t base_ = 0;  // consumed bytes before buf_[0]
};

// Collects writes and passes them on in buffer-sized pieces. The first
// error sticks: every later write and flush returns it.
class BufferedWriter {
 public:
  explicit BufferedWriter(WriteFunc sink, size_t size = 4096) : sink_(std::move(sink)), cap_(size) {
    buf_.reserve(size);
  }
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  util::Status Write(std::string_view data);
  util::Status Flush();
  size_t Buffered() const { return buf_.size(); }

 private:
  WriteFunc sink_;
  size_t cap_;
  std::string buf_;
  util::Error err_;
};

}  // namespace imapwire
