// The three fixed sets of message threads that fill the fake mail store.
// Each thread is a list of e-mails, oldest first; every e-mail after the
// first carries "Re: " and the first e-mail's subject.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace imapinterface {

struct fakeEmail {
  std::string subject;
  std::string content;
};

using fakeThread = std::vector<fakeEmail>;

// Everyday office mail mixed with newsletters, shipping notices and
// promotional mail: 86 threads, 109 e-mails.
const std::vector<fakeThread>& DefaultThreadSet();
// Customer-support requests and their answers: 73 threads, 131 e-mails.
const std::vector<fakeThread>& SupportThreadSet();
// Sales conversations with prospects and customers: 54 threads, 82 e-mails.
const std::vector<fakeThread>& SalesThreadSet();

// The set chosen by the fake-mail switch's value: "support" and "sales"
// (exactly, case-sensitive) choose theirs, anything else the default.
const std::vector<fakeThread>& ThreadSetFor(std::string_view switchValue);

namespace threadsets_internal {
// One thread as written in the data files: the first subject and the
// contents in order.
struct ThreadText {
  std::string_view subject;
  std::vector<std::string_view> contents;
};
std::vector<fakeThread> Expand(std::initializer_list<ThreadText> threads);
}  // namespace threadsets_internal

}  // namespace imapinterface
