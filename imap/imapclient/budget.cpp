#include "imap/imapclient/budget.h"

#include <fmt/format.h>

#include "imap/imapclient/search.h"

namespace imapclient {

namespace {

// A node of std::map or a heap block's bookkeeping: what a container
// costs per element beyond the element.
constexpr int64_t kNodeOverhead = 48;

// The elements' own size; what they point to is counted by the caller.
template <typename T>
int64_t slots(const std::vector<T>& v) {
  return int64_t(v.size() * sizeof(T));
}

int64_t paramsBytes(const imap::Params& p) {
  int64_t n = 0;
  for (const auto& [k, v] : p) n += kNodeOverhead + heldBytes(k) + heldBytes(v);
  return n;
}

int64_t stringsBytes(const std::vector<std::string>& v) {
  int64_t n = slots(v);
  for (const auto& s : v) n += heldBytes(s);
  return n;
}

int64_t addressesBytes(const std::vector<imap::Address>& v) {
  int64_t n = slots(v);
  for (const auto& a : v) n += heldBytes(a);
  return n;
}

int64_t dispositionBytes(const std::optional<imap::BodyStructureDisposition>& d) {
  return d ? heldBytes(d->Value) + paramsBytes(d->Params) : 0;
}

}  // namespace

util::Status replyBudget::add(int64_t bytes) {
  held_ += bytes;
  return check();
}

util::Status replyBudget::hold(int64_t bytes) {
  held_ = bytes;
  return check();
}

util::Status replyBudget::check() {
  if (held_ <= limit_) return {};
  return util::Failf("imapclient: the {} reply holds more than {} bytes, the most one command may keep", what_,
                     limit_);
}

int64_t heldBytes(const std::string& s) {
  // Short strings live inside the object.
  return int64_t(sizeof(std::string)) + (s.capacity() > 15 ? int64_t(s.capacity()) + 1 : 0);
}

int64_t heldBytes(const imap::Address& a) {
  return heldBytes(a.Name) + heldBytes(a.Mailbox) + heldBytes(a.Host);
}

int64_t heldBytes(const imap::Envelope& e) {
  int64_t n = int64_t(sizeof(imap::Envelope)) + heldBytes(e.Subject) + heldBytes(e.MessageID);
  for (const auto* l : {&e.From, &e.Sender, &e.ReplyTo, &e.To, &e.Cc, &e.Bcc}) n += addressesBytes(*l);
  return n + stringsBytes(e.InReplyTo);
}

int64_t heldBytes(const imap::BodyStructure& b) {
  int64_t n = kNodeOverhead;
  if (const auto* p = b.SinglePart()) {
    n += int64_t(sizeof(*p)) + heldBytes(p->Type) + heldBytes(p->Subtype) + paramsBytes(p->Params) + heldBytes(p->ID) +
         heldBytes(p->Description) + heldBytes(p->Encoding);
    if (p->MessageRFC822) {
      if (p->MessageRFC822->Envelope) n += heldBytes(*p->MessageRFC822->Envelope);
      n += heldBytes(p->MessageRFC822->BodyStructure);
    }
    if (p->Extended) {
      n += dispositionBytes(p->Extended->Disposition) + stringsBytes(p->Extended->Language) +
           heldBytes(p->Extended->Location);
    }
  } else if (const auto* m = b.MultiPart()) {
    n += int64_t(sizeof(*m)) + slots(m->Children) + heldBytes(m->Subtype);
    for (const auto& c : m->Children) n += heldBytes(c);
    if (m->Extended) {
      n += paramsBytes(m->Extended->Params) + dispositionBytes(m->Extended->Disposition) +
           stringsBytes(m->Extended->Language) + heldBytes(m->Extended->Location);
    }
  }
  return n;
}

int64_t heldBytes(const imap::ListData& l) {
  int64_t n = int64_t(sizeof(imap::ListData)) + stringsBytes(l.Attrs) + heldBytes(l.Mailbox) + heldBytes(l.OldName);
  if (l.Status) n += heldBytes(l.Status->Mailbox);
  return n;
}

int64_t heldBytes(const ThreadData& t) {
  int64_t n = int64_t(sizeof(ThreadData)) + slots(t.Chain) + slots(t.SubThreads);
  for (const auto& s : t.SubThreads) n += heldBytes(s) - int64_t(sizeof(ThreadData));
  return n;
}

int64_t heldBytes(const FetchMessageBuffer& m) {
  int64_t n = int64_t(sizeof(FetchMessageBuffer)) + stringsBytes(m.Flags);
  if (m.Envelope) n += kNodeOverhead + heldBytes(*m.Envelope);
  if (m.BodyStructure) n += heldBytes(*m.BodyStructure);
  for (const auto& s : m.BodySection) {
    n += int64_t(sizeof(s)) + stringsBytes(s.Section.HeaderFields) + stringsBytes(s.Section.HeaderFieldsNot) +
         slots(s.Section.Part);
  }
  for (const auto& s : m.BinarySection) n += int64_t(sizeof(s)) + slots(s.Section.Part);
  for (const auto& s : m.BinarySectionSize) n += int64_t(sizeof(s)) + slots(s.Part);
  return n;
}

}  // namespace imapclient
