// Reads arbitrary bytes as the item list of a FETCH reply, the way the
// connection's reader does (literals read to their end, small ones into
// memory), and collects the items: no crash, no leak, no unbounded memory.
#include <cstddef>
#include <cstdint>

#include "imap/imapclient/fetch_items.h"
#include "imap/internal/imapwire/wire_testutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  imapwire::testutil::FuzzInput in(data, size);
  imapwire::Decoder& dec = in.dec;
  mime::WordDecoder words;
  imapclient::FetchMessageBuffer buf;
  (void)dec.ExpectList([&]() -> util::Status {
    bool open = false;
    auto item = imapclient::readMsgAtt(dec, words, &open);
    if (!item) return util::Fail(item.error());
    if (!*item) return {};
    if (open && imapclient::itemLiteral(**item)->Size() > dec.MaxLiteralSize) {
      return util::Fail(util::Error("literal too large"));
    }
    return imapclient::populateItemData(buf, **item);
  });
  for (const auto& s : buf.BodySection) (void)buf.FindBodySection(s.Section);
  return 0;
}
