#include "imap/imapclient/extensions.h"

namespace imapclient {

util::Result<QuotaData> readQuotaResponse(imapwire::Decoder& dec) {
  QuotaData data;
  auto fail = [](const util::Error& e) { return util::Fail(util::Error::Wrap(e, "in quota-response")); };
  if (!dec.ExpectAString(&data.Root) || !dec.ExpectSP()) return fail(dec.Err());
  auto st = dec.ExpectList([&]() -> util::Status {
    std::string name;
    QuotaResourceData res;
    if (!dec.ExpectAtom(&name) || !dec.ExpectSP() || !dec.ExpectNumber64(&res.Usage) || !dec.ExpectSP() ||
        !dec.ExpectNumber64(&res.Limit)) {
      return util::Failf("in quota-resource: {}", dec.Err().Message());
    }
    data.Resources[name] = res;
    return {};
  });
  if (!st) return fail(st.error());
  return data;
}

util::Result<quotaRootResp> readQuotaRoot(imapwire::Decoder& dec) {
  quotaRootResp resp;
  auto fail = [&] { return util::Fail(util::Error::Wrap(dec.Err(), "in quotaroot-response")); };
  if (!dec.ExpectMailbox(&resp.Mailbox)) return fail();
  while (dec.SP()) {
    std::string root;
    if (!dec.ExpectAString(&root)) return fail();
    resp.Roots.push_back(std::move(root));
  }
  return resp;
}

}  // namespace imapclient
