// Harness of the tests and fuzz targets of the wire codec and the readers
// and writers built on it: a decoder over fixed bytes and an encoder writing
// into a string.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "imap/internal/imapwire/bufio.h"
#include "imap/internal/imapwire/decoder.h"
#include "imap/internal/imapwire/encoder.h"

namespace imapwire::testutil {

// A chunk size: as many bytes a read as the decoder asks for.
constexpr size_t kWhole = 0;

// A read source over data that hands out at most chunk bytes a read
// (kWhole: no limit); *pos counts the bytes handed out.
inline ReadFunc SourceOf(std::string_view data, size_t chunk, size_t* pos) {
  return [data, chunk, pos](std::span<char> buf) -> util::Result<size_t> {
    size_t n = std::min(buf.size(), data.size() - *pos);
    if (chunk != kWhole) n = std::min(n, chunk);
    if (n > 0) std::memcpy(buf.data(), data.data() + *pos, n);
    *pos += n;
    return n;
  };
}

// A decoder over fixed input, by default one byte a read, so that a reader
// cannot depend on how its input arrives.
struct Input {
  explicit Input(std::string d, size_t chunk = 1, ConnSide side = ConnSide::Client)
      : data(std::move(d)), r(SourceOf(data, chunk, &pos)), dec(&r, side) {}
  // Whether the input was read to its end (the reader took the whole reply).
  bool AtEnd() { return dec.IsEOF(); }
  // What the decoder has not consumed yet.
  std::string Rest() const { return std::string(r.Buffered()) + data.substr(pos); }

  std::string data;
  size_t pos = 0;
  BufferedReader r;
  Decoder dec;
};

// A fuzzer's bytes as server output, read as the connection reads it, with
// the decoder's memory caps on.
struct FuzzInput {
  FuzzInput(const uint8_t* data, size_t size, size_t chunk = kWhole)
      : r(SourceOf(std::string_view(reinterpret_cast<const char*>(data), size), chunk, &pos)),
        dec(&r, ConnSide::Client) {
    dec.MaxLiteralSize = 1 << 20;
    dec.MaxTokenSize = 1 << 16;
  }

  size_t pos = 0;
  BufferedReader r;
  Decoder dec;
};

// An encoder whose output lands in a string.
struct Output {
  std::string wire;
  int flushes = 0;  // writes that reached the string
  BufferedWriter w{[this](std::string_view s) -> util::Status {
    wire.append(s);
    ++flushes;
    return {};
  }};
  Encoder enc{&w, ConnSide::Client};

  // What was written; the encoder's error, if any, is checked by the caller.
  std::string Written() {
    (void)w.Flush();
    return wire;
  }
};

}  // namespace imapwire::testutil
