// Test support: a decoder over given bytes and an encoder into a string.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "imap/internal/imapwire/decoder.h"
#include "imap/internal/imapwire/encoder.h"

namespace imapclient::wiretest {

// Reads data in pieces of chunk bytes (all at once when 0).
struct Input {
  explicit Input(std::string d, size_t chunk = 0)
      : data(std::move(d)),
        chunk(chunk),
        r([this](std::span<char> buf) -> util::Result<size_t> {
          size_t n = std::min(buf.size(), data.size() - pos);
          if (this->chunk) n = std::min(n, this->chunk);
          std::memcpy(buf.data(), data.data() + pos, n);
          pos += n;
          return n;
        }),
        dec(&r, imapwire::ConnSide::Client) {}
  std::string data;
  size_t chunk;
  size_t pos = 0;
  imapwire::BufferedReader r;
  imapwire::Decoder dec;
};

struct Output {
  std::string wire;
  imapwire::BufferedWriter w{[this](std::string_view s) -> util::Status {
    wire.append(s);
    return {};
  }};
  imapwire::Encoder enc{&w, imapwire::ConnSide::Client};

  Output() { enc.LiteralPlus = true; }
  std::string Written() {
    (void)w.Flush();
    return wire;
  }
};

}  // namespace imapclient::wiretest
