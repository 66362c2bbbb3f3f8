// Page input through the dispatcher: the first byte picks a bound method,
// the rest is the argument text. Whatever it is, the answer is a reply
// (a result or a call error), never a crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/services/dispatcher.h"
#include "internal/services/testing_test.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace services;
  static auto* secrets = new std::shared_ptr<SecretHandles>(std::make_shared<SecretHandles>());
  static auto* svc = new testing::Services();
  static Dispatcher* d = [] {
    auto* d = new Dispatcher(*secrets);
    svc->BindAll(*d);
    return d;
  }();
  if (size == 0) return 0;
  auto methods = BridgeMethods();
  const BridgeMethod& m = methods[data[0] % methods.size()];
  std::string_view args(reinterpret_cast<const char*>(data + 1), size - 1);
  Reply r = d->CallText(util::Ctx(), m.ID, args);
  // What a transport sends back must always serialise.
  (void)types::DumpJSON(ReplyJSON(r));
  return 0;
}
