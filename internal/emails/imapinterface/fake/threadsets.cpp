/*
 * Expands the data files' compact thread texts into fake threads and picks a set by the switch
 * value. Expand gives each thread's first e-mail the bare subject and every later one "Re: " plus
 * that subject, keeping the contents in order.
 */
#include "internal/emails/imapinterface/fake/threadsets.h"

namespace imapinterface {

namespace threadsets_internal {

std::vector<fakeThread> Expand(std::initializer_list<ThreadText> threads) {
  std::vector<fakeThread> out;
  out.reserve(threads.size());
  for (const ThreadText& t : threads) {
    fakeThread thread;
    // A ThreadText with no contents still yields a thread, an empty one.
    for (size_t j = 0; j < t.contents.size(); ++j) {
      std::string subject = j == 0 ? std::string(t.subject) : "Re: " + std::string(t.subject);
      thread.push_back(fakeEmail{std::move(subject), std::string(t.contents[j])});
    }
    out.push_back(std::move(thread));
  }
  return out;
}

}  // namespace threadsets_internal

const std::vector<fakeThread>& ThreadSetFor(std::string_view switchValue) {
  if (switchValue == "support") return SupportThreadSet();
  if (switchValue == "sales") return SalesThreadSet();
  return DefaultThreadSet();
}

}  // namespace imapinterface
