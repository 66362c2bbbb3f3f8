// Decodes arbitrary bytes as a stream of server responses, discarding the
// values, with the memory caps on: no crash, no leak, no unbounded memory.
// The first bytes pick a few decoder entry points beyond the generic walk.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "imap/internal/imapwire/decoder.h"
#include "imap/internal/imapwire/walk.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t pos = 0;
  imapwire::BufferedReader r([&](std::span<char> buf) -> util::Result<size_t> {
    // Small reads so that tokens split across refills.
    size_t n = std::min({buf.size(), size - pos, size_t(7)});
    std::memcpy(buf.data(), data + pos, n);
    pos += n;
    return n;
  });
  imapwire::Decoder dec(&r, imapwire::ConnSide::Client);
  dec.MaxLiteralSize = 1 << 20;
  dec.MaxTokenSize = 1 << 16;
  for (int i = 0; i < 10000 && !dec.IsEOF(); ++i) {
    if (!imapwire::WalkResponse(dec)) break;
  }
  // The typed readers over what is left (after an error they just fail).
  std::string s;
  uint32_t n;
  imap::NumSet set;
  dec.ExpectMailbox(&s);
  dec.ExpectNumSet(imapwire::NumKind::UID, &set);
  dec.ExpectBodyFldOctets(&n);
  std::unique_ptr<imap::LiteralReader> lit;
  bool present;
  if (dec.ExpectNStringReader(&lit, &present) && lit) {
    char buf[64];
    while (true) {
      auto k = lit->Read(buf, sizeof buf);
      if (!k || *k == 0) break;
    }
  }
  dec.DiscardLine();
  return 0;
}
