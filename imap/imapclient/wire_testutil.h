// Test harness for the response readers and command writers: a decoder over
// fixed bytes (fed one byte per read, so a reader cannot depend on how input
// arrives) and an encoder writing into a string.
#pragma once

#include <cstring>
#include <span>
#include <string>

#include "imap/internal/imapwire/bufio.h"
#include "imap/internal/imapwire/decoder.h"
#include "imap/internal/imapwire/encoder.h"

namespace imapclient::testutil {

struct Input {
  explicit Input(std::string d)
      : data(std::move(d)),
        r([this](std::span<char> buf) -> util::Result<size_t> {
          size_t n = std::min<size_t>(buf.empty() ? 0 : 1, data.size() - pos);
          std::memcpy(buf.data(), data.data() + pos, n);
          pos += n;
          return n;
        }),
        dec(&r, imapwire::ConnSide::Client) {}
  // Whether the input was read to its end (the reader took the whole reply).
  bool AtEnd() { return dec.IsEOF(); }

  std::string data;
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

  // What was written; the encoder's error, if any, is checked by the caller.
  std::string Written() {
    (void)w.Flush();
    return wire;
  }
};

}  // namespace imapclient::testutil
