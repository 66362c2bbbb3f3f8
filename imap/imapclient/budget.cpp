/*
 * Estimates how many bytes the records of a parsed reply hold in memory, and checks running totals
 * against a limit. The heldBytes overloads add a record's own sizeof to the heap bytes beyond it:
 * string buffers, vector capacity, map nodes and shared blocks, recursing through body structures.
 * replyBudget keeps a held total that add raises and hold replaces. fits compares that total plus
 * more bytes against the limit, and a failure names the reply, the limit and the keeper.
 */
#include "imap/imapclient/budget.h"

#include <fmt/format.h>

#include "imap/internal/imapwire/decoder.h"

namespace imapclient {

namespace {

// Each byte is counted once: a record's own size, then what it points to
// ("beyond" it). The allocator's rounding is not counted.

// A std::map node's links and colour, besides its value.
constexpr int64_t kMapNode = 32;
// The block std::make_shared puts in front of its object.
constexpr int64_t kSharedBlock = 16;

// The elements' own size, room to grow included.
template <typename T>
int64_t slots(const std::vector<T>& v) {
  // Capacity is counted rather than size, so room a vector reserved but has not used counts too.
  return int64_t(v.capacity() * sizeof(T));
}

int64_t beyond(const std::string& s) {
  // Short strings live inside the object.
  return s.capacity() > 15 ? int64_t(s.capacity()) + 1 : 0;
}

int64_t beyond(const imap::Address& a) { return beyond(a.Name) + beyond(a.Mailbox) + beyond(a.Host); }

int64_t paramsBytes(const imap::Params& p) {
  int64_t n = 0;
  for (const auto& [k, v] : p) {
    // Each entry counts a node's links, the key and value pair stored in it, and both strings'
    // heap buffers.
    n += kMapNode + int64_t(sizeof(std::pair<const std::string, std::string>)) + beyond(k) + beyond(v);
  }
  return n;
}

int64_t stringsBytes(const std::vector<std::string>& v) {
  int64_t n = slots(v);
  for (const auto& s : v) n += beyond(s);
  return n;
}

int64_t addressesBytes(const std::vector<imap::Address>& v) {
  int64_t n = slots(v);
  for (const auto& a : v) n += beyond(a);
  return n;
}

int64_t dispositionBytes(const std::optional<imap::BodyStructureDisposition>& d) {
  return d ? beyond(d->Value) + paramsBytes(d->Params) : 0;
}

int64_t beyond(const imap::Envelope& e) {
  int64_t n = beyond(e.Subject) + beyond(e.MessageID) + stringsBytes(e.InReplyTo);
  for (const auto* l : {&e.From, &e.Sender, &e.ReplyTo, &e.To, &e.Cc, &e.Bcc}) n += addressesBytes(*l);
  return n;
}

int64_t beyond(const imap::FetchItemBodySection& s) {
  return slots(s.Part) + beyond(s.Specifier) + stringsBytes(s.HeaderFields) + stringsBytes(s.HeaderFieldsNot);
}

// A section's content: read into memory by the reader thread, or left on the
// connection for the consumer (a small reader object).
int64_t literalBytes(const imap::LiteralReader* lit) {
  if (!lit) return 0;
  // A literal already read into memory counts 64 plus the bytes it holds; any other reader counts
  // 64.
  if (const auto* mem = dynamic_cast<const imapwire::StringReader*>(lit)) return 64 + mem->Held();
  return 64;
}

}  // namespace

util::Status replyBudget::add(int64_t bytes) {
  // Accumulates onto the total, then reports whether the total is still within the limit.
  held_ += bytes;
  return fits(0);
}

util::Status replyBudget::hold(int64_t bytes) {
  // Replaces the total instead of adding to it, then checks it against the limit.
  held_ = bytes;
  return fits(0);
}

util::Status replyBudget::fits(int64_t bytes) const {
  // A total exactly equal to the limit still fits; one byte more is refused.
  if (held_ + bytes <= limit_) return {};
  return refused();
}

util::Status replyBudget::refused() const {
  return util::Failf("imapclient: the {} reply holds more than {} bytes, the most {} may keep", what_, limit_,
                     keeper_);
}

int64_t heldBytes(const std::string& s) { return int64_t(sizeof(std::string)) + beyond(s); }

int64_t heldBytes(const imap::Address& a) { return int64_t(sizeof(imap::Address)) + beyond(a); }

int64_t heldBytes(const imap::Envelope& e) { return int64_t(sizeof(imap::Envelope)) + beyond(e); }

int64_t heldBytes(const imap::BodyStructure& b) {
  // A node: the part in one block with its control block and two links.
  int64_t n = kSharedBlock + 16;
  if (const auto* p = b.SinglePart()) {
    n += int64_t(sizeof(*p)) + beyond(p->Type) + beyond(p->Subtype) + paramsBytes(p->Params) + beyond(p->ID) +
         beyond(p->Description) + beyond(p->Encoding);
    if (p->MessageRFC822) {
      if (p->MessageRFC822->Envelope) n += beyond(*p->MessageRFC822->Envelope);
      // The nested message's body structure recurses as a full node, with its own block and links.
      n += heldBytes(p->MessageRFC822->BodyStructure);
    }
    if (p->Extended) {
      n += dispositionBytes(p->Extended->Disposition) + stringsBytes(p->Extended->Language) +
           beyond(p->Extended->Location);
    }
  } else if (const auto* m = b.MultiPart()) {
    n += int64_t(sizeof(*m)) + slots(m->Children) + beyond(m->Subtype);
    // Each child counts as a node with its own 32 bytes of block and links, on top of its struct
    // and strings.
    for (const auto& c : m->Children) n += heldBytes(c);
    if (m->Extended) {
      n += paramsBytes(m->Extended->Params) + dispositionBytes(m->Extended->Disposition) +
           stringsBytes(m->Extended->Language) + beyond(m->Extended->Location);
    }
  }
  return n;
}

int64_t heldBytes(const imap::ListData& l) {
  int64_t n = int64_t(sizeof(imap::ListData)) + stringsBytes(l.Attrs) + beyond(l.Mailbox) + beyond(l.OldName);
  if (l.Status) n += beyond(l.Status->Mailbox);
  return n;
}

int64_t heldBytes(const FetchItemData& item) {
  // Every item counts sizeof(FetchItemData); only the alternatives below add bytes beyond it.
  int64_t n = int64_t(sizeof(FetchItemData));
  if (const auto* s = std::get_if<FetchItemDataBodySection>(&item)) {
    n += beyond(s->Section) + literalBytes(s->Literal.get());
  } else if (const auto* b = std::get_if<FetchItemDataBinarySection>(&item)) {
    n += slots(b->Section.Part) + literalBytes(b->Literal.get());
  } else if (const auto* z = std::get_if<FetchItemDataBinarySectionSize>(&item)) {
    n += slots(z->Part);
  } else if (const auto* f = std::get_if<FetchItemDataFlags>(&item)) {
    n += stringsBytes(f->Flags);
  } else if (const auto* e = std::get_if<FetchItemDataEnvelope>(&item)) {
    n += beyond(e->Envelope);
  } else if (const auto* bs = std::get_if<FetchItemDataBodyStructure>(&item)) {
    n += heldBytes(bs->BodyStructure);
  }
  return n;
}

int64_t heldBytes(const FetchMessageBuffer& m) {
  int64_t n = int64_t(sizeof(FetchMessageBuffer)) + stringsBytes(m.Flags);
  // A held envelope counts a shared block in addition to its struct and strings.
  if (m.Envelope) n += kSharedBlock + heldBytes(*m.Envelope);
  if (m.BodyStructure) n += heldBytes(*m.BodyStructure);
  n += slots(m.BodySection) + slots(m.BinarySection) + slots(m.BinarySectionSize);
  // Section contents held as strings count their heap buffers, and absent contents add nothing.
  for (const auto& s : m.BodySection) n += beyond(s.Section) + (s.Bytes ? beyond(*s.Bytes) : 0);
  for (const auto& s : m.BinarySection) n += slots(s.Section.Part) + (s.Bytes ? beyond(*s.Bytes) : 0);
  for (const auto& s : m.BinarySectionSize) n += slots(s.Part);
  return n;
}

}  // namespace imapclient
