// Reads arbitrary bytes as a BODYSTRUCTURE or an ENVELOPE (the first byte
// chooses) with the decoder's caps on: no crash, no leak, no unbounded
// recursion or memory.
#include <cstddef>
#include <cstdint>

#include "imap/imapclient/structure.h"
#include "imap/internal/imapwire/wire_testutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  bool envelope = data[0] & 1;
  ++data;
  --size;
  imapwire::testutil::FuzzInput in(data, size);
  imapwire::Decoder& dec = in.dec;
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
