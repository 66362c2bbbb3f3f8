// Reads arbitrary bytes as a BODYSTRUCTURE or an ENVELOPE (the first byte
// chooses) with the decoder's caps on: no crash, no leak, no unbounded
// recursion or memory.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "imap/imapclient/structure.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool envelope = data[0] & 1;
  ++data;
  --size;
  size_t pos = 0;
  imapwire::BufferedReader r([&](std::span<char> buf) -> util::Result<size_t> {
    size_t n = std::min(buf.size(), size - pos);
    std::memcpy(buf.data(), data + pos, n);
    pos += n;
    return n;
  });
  imapwire::Decoder dec(&r, imapwire::ConnSide::Client);
  dec.MaxLiteralSize = 1 << 20;
  dec.MaxTokenSize = 1 << 16;
  mime::WordDecoder words;
  if (envelope) {
    (void)imapclient::readEnvelope(dec, words);
  } else if (auto body = imapclient::readBody(dec, words)) {
    // Whatever was read must be walkable.
    body->Walk([](std::vector<int>, const imap::BodyStructure& node) {
      (void)node.MediaType();
      (void)node.Disposition();
      if (auto* sp = node.SinglePart()) (void)sp->Filename();
      return true;
    });
  }
  return 0;
}
