// Reads arbitrary bytes as the item list of a FETCH reply, the way the
// connection's reader does (literals read to their end, small ones into
// memory), and collects the items: no crash, no leak, no unbounded memory.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "imap/imapclient/fetch_items.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
