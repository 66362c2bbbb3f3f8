// Reads arbitrary bytes as the untagged data of the mailbox commands (LIST,
// STATUS, NAMESPACE) or a COPYUID code; the first byte chooses. No crash,
// no leak, no unbounded recursion or memory.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "imap/imapclient/copy.h"
#include "imap/imapclient/list.h"
#include "imap/imapclient/namespace.h"
#include "imap/imapclient/status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int which = data[0] & 3;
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
  switch (which) {
    case 0:
      (void)imapclient::readList(dec);
      break;
    case 1:
      (void)imapclient::readStatus(dec);
      break;
    case 2:
      (void)imapclient::readNamespaceResponse(dec);
      break;
    default: {
      imap::CopyData copy;
      if (imapclient::readRespCodeCopyUID(dec, &copy)) {
        (void)copy.SourceUIDs.String();
        (void)copy.DestUIDs.String();
      }
    }
  }
  return 0;
}
