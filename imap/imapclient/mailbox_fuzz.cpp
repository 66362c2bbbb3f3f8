// Reads arbitrary bytes as the untagged data of the mailbox commands (LIST,
// STATUS, NAMESPACE) or a COPYUID code; the first byte chooses. No crash,
// no leak, no unbounded recursion or memory.
#include <cstddef>
#include <cstdint>

#include "imap/imapclient/copy.h"
#include "imap/imapclient/list.h"
#include "imap/imapclient/namespace.h"
#include "imap/imapclient/status.h"
#include "imap/internal/imapwire/wire_testutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int which = data[0] & 3;
  ++data;
  --size;
  imapwire::testutil::FuzzInput in(data, size);
  imapwire::Decoder& dec = in.dec;
  switch (which) {
    case 0: {
      // As the client reads it: a name too long to hold is skipped.
      util::Error refused;
      (void)imapclient::readList(dec, &refused);
      break;
    }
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
