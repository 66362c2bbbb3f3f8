// Reply lines from an SMTP server: the parser and the reply collector must
// refuse, never crash on, whatever a server sends.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/emails/smtpclient/reply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  smtpclient::ReplyReader reader;
  while (!in.empty()) {
    size_t nl = in.find('\n');
    auto line = in.substr(0, nl);
    auto done = reader.Add(line);
    if (!done || *done) {
      (void)reader.Take().Text();
      reader = {};
    }
    if (nl == in.npos) break;
    in.remove_prefix(nl + 1);
  }
  return 0;
}
