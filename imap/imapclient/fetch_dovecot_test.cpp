// FETCH against a real Dovecot, on the mailbox that
// scripts/testenv/seed-mailbox fills: every envelope, body structure,
// header field, section, partial section and binary section must match the
// bytes the script wrote; a 20 MiB attachment must stream without being
// held in memory.
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "imap/imapclient/fetch.h"
#include "imap/imapclient/select.h"
#include "imap/internal/readers.h"
#include "testing/peer/testenv.h"

namespace imapclient {
namespace {

using json = nlohmann::json;

// Binary mode keeps the CRLF bytes exactly as the seed wrote them, so they can be compared byte
// for byte with what the server returns.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The dotted IMAP part number: {1, 2} becomes "1.2". It is used only in trace labels.
std::string Path(const std::vector<int>& part) {
  std::string s;
  for (int p : part) {
    if (!s.empty()) s += '.';
    s += std::to_string(p);
  }
  return s;
}

// Each test gets its own logged-in connection with the seeded mailbox selected read-only. The
// manifest holds one JSON entry per message, giving its expected size, headers, parts and the
// files that hold its raw and decoded bytes.
class SeededMailbox : public ::testing::Test {
 protected:
  void SetUp() override {
    auto env = testpeer::TestEnv::Load("dovecot_mail");
    dir_ = env.Get("SEED_DIR");
    manifest_ = json::parse(ReadFile(dir_ + "/manifest.json"));
    // A failed dial stops SetUp through ASSERT, so client_ stays null and TearDown skips Close.
    auto c = DialInsecure(util::Ctx::Background(), "127.0.0.1:" + env.Get("SEED_IMAP_PORT"));
    ASSERT_TRUE(c) << c.error().Message();
    client_ = *c;
    auto login = client_->Login(env.Get("SEED_USER"), env.Get("SEED_PASSWORD"))->Wait(util::Ctx());
    ASSERT_TRUE(login) << login.error().Message();
    // Read-only: nothing here may change the seeded messages.
    imap::SelectOptions ro;
    ro.ReadOnly = true;
    auto [data, err] = client_->Select(env.Get("SEED_MAILBOX"), ro)->Wait(util::Ctx());
    ASSERT_FALSE(err) << err.Message();
    // One message per manifest entry, so the tests can pair fetched messages with manifest entries
    // by index.
    ASSERT_EQ(data.NumMessages, manifest_.size());
  }
  void TearDown() override {
    // The connection is closed after every test, even one that failed after SetUp.
    if (client_) client_->Close();
  }

  std::string File(const std::string& name) const { return ReadFile(dir_ + "/" + name); }
  // Every seeded message but the big one, as a sequence set.
  imap::SeqSet Small() const {
    imap::SeqSet set;
    for (const auto& m : manifest_) {
      // Only messages under 1 MiB (1 << 20 bytes) are kept, so Collect never has to buffer the
      // large one.
      if (m["size"].get<int64_t>() < (1 << 20)) set.AddNum(m["seq"].get<uint32_t>());
    }
    return set;
  }

  std::string dir_;
  json manifest_;
  std::shared_ptr<Client> client_;
};

TEST_F(SeededMailbox, HeaderFetchMatchesWhatWasSeeded) {
  imap::FetchOptions o;
  // The chained assignment sets all five flags to true.
  o.UID = o.Flags = o.Envelope = o.InternalDate = o.RFC822Size = true;
  o.BodyStructure = imap::FetchItemBodyStructure{true};
  imap::FetchItemBodySection fields;
  fields.Specifier = "HEADER";
  fields.HeaderFields = {"References", "List-Unsubscribe", "In-Reply-To"};
  fields.Peek = true;
  o.BodySection.push_back(fields);
  imap::SeqSet all;
  // The size check below expects this range to yield one reply per seeded message.
  all.AddRange(1, 0);
  auto [msgs, err] = client_->Fetch(all, o)->Collect(util::Ctx());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(msgs.size(), manifest_.size());

  mime::WordDecoder words;
  // Replies are expected in manifest order. SeqNum confirms that each reply pairs with its entry.
  for (size_t i = 0; i < msgs.size(); ++i) {
    const auto& m = manifest_[i];
    const FetchMessageBuffer& got = msgs[i];
    SCOPED_TRACE("message " + std::to_string(m["seq"].get<int>()));
    EXPECT_EQ(got.SeqNum, m["seq"].get<uint32_t>());
    EXPECT_NE(got.UID, 0u);
    EXPECT_EQ(got.RFC822Size, m["size"].get<int64_t>());
    auto date = imap::internal::ParseDateTime(m["internal_date"].get<std::string>());
    ASSERT_TRUE(date);
    // Dovecot keeps the instant, not the zone it was given in.
    EXPECT_EQ(got.InternalDate.Time, date->Time);

    ASSERT_TRUE(got.Envelope);
    const json& h = m["headers"];
    // When decoding gives no value, the raw header is expected as it stands.
    auto subject = words.DecodeHeader(h["Subject"].get<std::string>());
    EXPECT_EQ(got.Envelope->Subject, subject ? *subject : h["Subject"].get<std::string>());
    // The seed derives each message ID from the message's sequence number.
    EXPECT_EQ(got.Envelope->MessageID, "seed-" + std::to_string(m["seq"].get<int>()) + "@example.org");
    auto date_hdr = mime::ParseDate(h["Date"].get<std::string>());
    ASSERT_TRUE(date_hdr);
    EXPECT_EQ(got.Envelope->Date, *date_hdr);
    ASSERT_FALSE(got.Envelope->From.empty());

    // The header fields come back in message order, with the blank line.
    std::string want_fields;
    std::string raw = File(m["file"].get<std::string>());
    // The header block up to and including the CRLF that ends its last line: find locates the CRLF
    // CRLF, and adding 2 keeps the first CRLF but not the blank line.
    std::string head = raw.substr(0, raw.find("\r\n\r\n") + 2);
    std::istringstream lines(head);
    // getline splits on LF and drops it but leaves the CR, so line + "\n" restores each CRLF. Only
    // lines that begin with one of the three field names are expected.
    for (std::string line; std::getline(lines, line);) {
      for (const char* f : {"References:", "List-Unsubscribe:", "In-Reply-To:"}) {
        if (line.starts_with(f)) want_fields += line + "\n";
      }
    }
    // The server ends the header-fields section with the blank line, so the expected text ends
    // with it too.
    want_fields += "\r\n";
    const std::string* got_fields = got.FindBodySection(fields);
    ASSERT_NE(got_fields, nullptr);
    EXPECT_EQ(*got_fields, want_fields);

    // Every leaf part, in IMAP numbering, as the seed script described it.
    ASSERT_TRUE(got.BodyStructure);
    std::vector<std::pair<std::vector<int>, const imap::BodyStructureSinglePart*>> leaves;
    // Leaves are collected in walk order, paired with their IMAP paths. The manifest lists its
    // parts in that same order, which the count and path checks enforce.
    got.BodyStructure->Walk([&](std::vector<int> path, const imap::BodyStructure& node) {
      if (auto* p = node.SinglePart()) leaves.emplace_back(path, p);
      return true;
    });
    const json& parts = m["parts"];
    ASSERT_EQ(leaves.size(), parts.size());
    for (size_t j = 0; j < leaves.size(); ++j) {
      const json& want = parts[j];
      const auto* p = leaves[j].second;
      SCOPED_TRACE("part " + Path(leaves[j].first));
      EXPECT_EQ(leaves[j].first, want["path"].get<std::vector<int>>());
      EXPECT_EQ(p->MediaType(), want["type"].get<std::string>() + "/" + want["subtype"].get<std::string>());
      EXPECT_EQ(p->Encoding, want["encoding"].get<std::string>());
      EXPECT_EQ(p->Size, want["size"].get<uint32_t>());
      EXPECT_EQ(p->ID, want["id"].get<std::string>());
      for (const auto& [k, v] : want["params"].items()) {
        auto decoded = words.DecodeHeader(v.get<std::string>());
        ASSERT_TRUE(p->Params.contains(k)) << k;
        EXPECT_EQ(p->Params.at(k), decoded ? *decoded : v.get<std::string>());
      }
      EXPECT_EQ(p->Filename(), want["filename"].get<std::string>());
      // A part with no disposition is compared as an empty string, which the manifest must also
      // use.
      std::string disposition = p->Disposition() ? p->Disposition()->Value : "";
      EXPECT_EQ(disposition, want["disposition"].get<std::string>());
    }
  }

  // Encoded words, 8-bit headers and groups, as a reader sees them.
  EXPECT_EQ(msgs[1].Envelope->Subject, "Unterlagen für die Sitzung— März");
  // These indices follow manifest order: msgs[1] is the second seeded message. Each checks one
  // case: encoded words, a group address in To, and a nested message.
  EXPECT_EQ(msgs[1].Envelope->From[0], (imap::Address{"Ann Müller", "ann", "example.org"}));
  EXPECT_EQ(msgs[1].Envelope->To, (std::vector<imap::Address>{{"Jörg Schröder", "joerg", "example.com"},
                                                             {"", "team", "example.com"}}));
  EXPECT_EQ(msgs[1].Envelope->InReplyTo, std::vector<std::string>{"seed-1@example.org"});
  EXPECT_EQ(msgs[2].BodyStructure->MultiPart()->Children[1].SinglePart()->Description, "Monatsbericht März");
  EXPECT_EQ(msgs[3].Envelope->Subject, "Café 8-bit UTF-8 body");
  ASSERT_EQ(msgs[3].Envelope->To.size(), 2u);
  EXPECT_TRUE(msgs[3].Envelope->To[0].IsGroupStart());
  EXPECT_TRUE(msgs[3].Envelope->To[1].IsGroupEnd());
  // The second child is a message/rfc822 part. Its own envelope is parsed inside the body
  // structure, not fetched separately.
  const auto* forwarded = msgs[5].BodyStructure->MultiPart()->Children[1].SinglePart();
  ASSERT_TRUE(forwarded->MessageRFC822);
  EXPECT_EQ(forwarded->MessageRFC822->Envelope->Subject, "Plain ASCII note");
}

TEST_F(SeededMailbox, SectionsPartialSectionsAndBinaryMatchTheBytes) {
  // One request per message: every leaf's section, its decoded form and
  // decoded size, and a partial range of it.
  for (const auto& m : manifest_) {
    uint32_t seq = m["seq"].get<uint32_t>();
    // The large message is skipped, because asking for its whole body would make Collect hold all
    // of it in memory.
    if (!Small().Contains(seq)) continue;
    SCOPED_TRACE("message " + std::to_string(seq));
    imap::FetchOptions o;
    // With no specifier and no part, this section asks for the whole message.
    imap::FetchItemBodySection whole;
    whole.Peek = true;
    o.BodySection.push_back(whole);
    for (const auto& p : m["parts"]) {
      auto path = p["path"].get<std::vector<int>>();
      imap::FetchItemBodySection s;
      s.Part = path;
      s.Peek = true;
      o.BodySection.push_back(s);
      // The same part again, as a range of 100 bytes from offset 7. Both stay separate in the
      // reply because the match compares the origin (0 is absent, 7 is present).
      s.Partial = imap::SectionPartial{7, 100};
      o.BodySection.push_back(s);
      // The request is the path, no partial, and Peek. Message parts are not asked for in binary
      // form.
      if (p["type"] != "message") o.BinarySection.push_back({path, std::nullopt, true});
      // Dovecot 2.3's BINARY.SIZE is wrong for quoted-printable parts and
      // for some base64 ones (a negative number printed unsigned, which
      // fails the reply); its figure for the PDF is right.
      if (p["subtype"] == "pdf") o.BinarySectionSize.push_back({path});
    }
    // Each message gets its own command, so exactly one reply is expected.
    auto [msgs, err] = client_->Fetch(imap::SeqSet{seq}, o)->Collect(util::Ctx());
    ASSERT_FALSE(err) << err.Message();
    ASSERT_EQ(msgs.size(), 1u);
    const FetchMessageBuffer& got = msgs[0];
    ASSERT_NE(got.FindBodySection(whole), nullptr);
    EXPECT_EQ(*got.FindBodySection(whole), File(m["file"].get<std::string>()));
    for (const auto& p : m["parts"]) {
      auto path = p["path"].get<std::vector<int>>();
      SCOPED_TRACE("part " + Path(path));
      std::string raw = File(p["raw"].get<std::string>());
      imap::FetchItemBodySection s;
      s.Part = path;
      const std::string* section = got.FindBodySection(s);
      ASSERT_NE(section, nullptr);
      EXPECT_EQ(*section, raw);
      s.Partial = imap::SectionPartial{7, 100};
      const std::string* partial = got.FindBodySection(s);
      ASSERT_NE(partial, nullptr);
      // The expected range clamps the origin to the part's length. A 50-byte part expects bytes 7
      // to 49 (43 bytes), a part of 5 bytes expects an empty string, and substr never takes more
      // than 100 bytes.
      EXPECT_EQ(*partial, raw.substr(std::min<size_t>(7, raw.size()), 100));
      if (p["type"] == "message") continue;
      // Peek is false here but true in the request. FindBinarySection compares the part path only,
      // so this still matches.
      const std::string* binary = got.FindBinarySection({path, std::nullopt, false});
      ASSERT_NE(binary, nullptr);
      EXPECT_EQ(*binary, File(p["decoded"].get<std::string>()));
      if (p["subtype"] == "pdf") {
        EXPECT_EQ(got.FindBinarySectionSize(path), std::make_pair(p["decoded_size"].get<uint32_t>(), true));
      }
    }
  }
}

TEST_F(SeededMailbox, PartialBinarySection) {
  // Dovecot names the origin in its reply: BINARY[2]<10> ~{50}.
  const json& pdf = manifest_[2]["parts"][3];
  ASSERT_EQ(pdf["subtype"], "pdf");
  imap::FetchOptions o;
  // Fifty decoded bytes from offset 10, so the expected bytes are substr(10, 50) of the decoded
  // file.
  o.BinarySection.push_back({pdf["path"].get<std::vector<int>>(), imap::SectionPartial{10, 50}, true});
  auto [msgs, err] = client_->Fetch(imap::SeqSet{3}, o)->Collect(util::Ctx());
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(msgs.size(), 1u);
  const std::string* got = msgs[0].FindBinarySection(o.BinarySection[0]);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, File(pdf["decoded"].get<std::string>()).substr(10, 50));
}

// Peak resident memory of the process in kB, after resetting it.
long PeakRSS(bool reset) {
  // -1 means the status file had no VmHWM line. stol skips the spaces after the label and stops at
  // the unit.
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

TEST_F(SeededMailbox, BigAttachmentStreamsWithBoundedMemory) {
  const json* big = nullptr;
  for (const auto& m : manifest_) {
    // The last message over 10 MiB (10 << 20 bytes) is chosen.
    if (m["size"].get<int64_t>() > (10 << 20)) big = &m;
  }
  ASSERT_NE(big, nullptr);
  // The second leaf of the large message, whose decoded bytes are read from disk for comparison.
  const json& part = (*big)["parts"][1];
  auto path = part["path"].get<std::vector<int>>();
  std::ifstream want(dir_ + "/" + part["decoded"].get<std::string>(), std::ios::binary);
  ASSERT_TRUE(want);

  imap::FetchOptions o;
  // Only this one section is asked for, so the message's first item must be it.
  o.BinarySection.push_back({path, std::nullopt, true});
  // The peak is reset here so that later growth comes from the fetch alone.
  long before = PeakRSS(true);
  auto cmd = client_->Fetch(imap::SeqSet{(*big)["seq"].get<uint32_t>()}, o);
  auto msg = cmd->Next(util::Ctx());
  ASSERT_TRUE(msg);
  FetchItemData* item = msg->Next(util::Ctx());
  ASSERT_TRUE(item);
  auto& section = std::get<FetchItemDataBinarySection>(*item);
  ASSERT_TRUE(section.Literal);
  // The literal's Size is the decoded size that the server announced, checked against the manifest
  // before any byte is read.
  EXPECT_EQ(section.Literal->Size(), part["decoded_size"].get<int64_t>());
  std::vector<char> buf(65536), expected(65536);
  int64_t total = 0;
  bool same = true;
  while (true) {
    // Reads go in 64 KiB chunks straight from the connection, and a read of 0 bytes marks the
    // literal's end.
    auto n = section.Literal->Read(buf.data(), buf.size());
    ASSERT_TRUE(n) << n.error().Message();
    if (*n == 0) break;
    want.read(expected.data(), std::streamsize(*n));
    // Each chunk is compared with the same span of the file. Once a mismatch or a short file read
    // is seen, same stays false, and only two 64 KiB buffers are ever held.
    same = same && want.gcount() == std::streamsize(*n) && std::equal(buf.begin(), buf.begin() + *n, expected.begin());
    total += int64_t(*n);
  }
  EXPECT_TRUE(same);
  EXPECT_EQ(total, part["decoded_size"].get<int64_t>());
  // With the literal read to its end, the message has no further items.
  EXPECT_EQ(msg->Next(util::Ctx()), nullptr);
  EXPECT_TRUE(cmd->Close(util::Ctx()));
  long after = PeakRSS(false);
  // 20 MiB went through; the process grew by a small fraction of that.
  EXPECT_LT(after - before, 8 * 1024) << "peak RSS grew by " << (after - before) << " kB";
}

}  // namespace
}  // namespace imapclient
