// Reads arbitrary bytes as one of the search and extension replies (the
// first byte chooses) with the decoder's caps on: no crash, no leak, no
// unbounded recursion or memory. A result's numbers are listed within the
// limit, never expanded past it.
#include <cstddef>
#include <cstdint>

#include "imap/imapclient/extensions.h"
#include "imap/imapclient/search.h"
#include "imap/internal/imapwire/wire_testutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t which = data[0] % 10;
  ++data;
  --size;
  imapwire::testutil::FuzzInput in(data, size);
  imapwire::Decoder& dec = in.dec;
  switch (which) {
    case 0: {
      imap::SearchData d;
      d.All = imap::UIDSet();
      if (imapclient::readSearch(dec, d)) (void)d.AllUIDs(1 << 16);
      break;
    }
    case 1:
      if (auto e = imapclient::readESearch(dec)) {
        (void)e->Data.AllUIDs(1 << 16);
        (void)e->Data.AllSeqNums(1 << 16);
      }
      break;
    case 2: {
      std::vector<uint32_t> nums;
      (void)imapclient::readSort(dec, nums);
      break;
    }
    case 3: {
      std::vector<imapclient::ThreadData> threads;
      (void)imapclient::readThread(dec, threads);
      break;
    }
    case 4: (void)imapclient::readID(dec); break;
    case 5: (void)imapclient::readMetadataResp(dec); break;
    case 6: (void)imapclient::readQuotaResponse(dec); break;
    case 7: (void)imapclient::readQuotaRoot(dec); break;
    case 8: (void)imapclient::readMyRights(dec); break;
    default: (void)imapclient::readGetACL(dec); break;
  }
  return 0;
}
