// Decodes arbitrary bytes as a stream of server responses, discarding the
// values, with the memory caps on: no crash, no leak, no unbounded memory.
// The first bytes pick a few decoder entry points beyond the generic walk.
#include <cstddef>
#include <cstdint>

#include "imap/internal/imapwire/decoder.h"
#include "imap/internal/imapwire/walk.h"
#include "imap/internal/imapwire/wire_testutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Small reads so that tokens split across refills.
  imapwire::testutil::FuzzInput in(data, size, 7);
  imapwire::Decoder& dec = in.dec;
  for (int i = 0; i < 10000 && !dec.IsEOF(); ++i) {
    if (!imapwire::WalkResponse(dec)) break;
  }
  // The typed readers over what is left (after an error they just fail).
  std::string s;
  uint32_t n;
  imap::NumSet set;
  dec.ExpectMailbox(&s);
  int64_t skipped;
  dec.ExpectMailboxOrSkip(&s, &skipped);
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

  // Again with a per-response budget that falls inside the buffered bytes:
  // the fast paths must stop where byte-by-byte reading would, so no
  // response ever takes more than MaxSize + 1 bytes outside streamed literals.
  if (size > 0) {
    imapwire::testutil::FuzzInput bounded(data, size);
    imapwire::Decoder& b = bounded.dec;
    b.MaxSize = 1 + data[0] * 4;
    for (int i = 0; i < 10000 && !b.IsEOF(); ++i) {
      b.ResetReadBytes();
      bool ok = bool(imapwire::WalkResponse(b));
      if (b.ReadBytes() > b.MaxSize + 1) __builtin_trap();
      if (!ok) break;
    }
  }
  return 0;
}
