// The byte stream under the buffered reader and writer, and its debug copy:
// every byte read and written goes to Options.DebugWriter, with the spans a
// command marks secret shown once as "<redacted>".
#include <algorithm>

#include "imap/imapclient/client.h"

namespace imapclient {

namespace {

constexpr size_t kBufferSize = 4096;
// A TLS record's plaintext at most: each fill takes a whole record, not a
// quarter of one per pass through the reader's loop.
constexpr size_t kReadBufferSize = 16384;
constexpr std::string_view kRedacted = "<redacted>";

}  // namespace

void commandEncoder::beginSecret() {
  if (!client_->options_.DebugWriter) return;
  auto& tap = *client_->tap_;
  tap.spans.push_back({tap.flushed + client_->bw_->Buffered(), UINT64_MAX});
}

void commandEncoder::endSecret() {
  if (!client_->options_.DebugWriter) return;
  auto& tap = *client_->tap_;
  if (!tap.spans.empty() && tap.spans.back().end == UINT64_MAX) {
    tap.spans.back().end = tap.flushed + client_->bw_->Buffered();
  }
}

void Client::attachStream(std::shared_ptr<net::Conn> stream) {
  auto tap = std::make_shared<WriteTap>();
  imapwire::ReadFunc rf = [this, stream](std::span<char> b) { return streamRead(*stream, b); };
  imapwire::WriteFunc wf = [this, stream, tap](std::string_view d) { return streamWrite(*stream, *tap, d); };
  if (!br_) {
    br_ = std::make_unique<imapwire::BufferedReader>(std::move(rf), kReadBufferSize);
    dec_ = std::make_unique<imapwire::Decoder>(br_.get(), imapwire::ConnSide::Client);
  } else {
    br_->SetSource(std::move(rf));
  }
  bw_ = std::make_unique<imapwire::BufferedWriter>(std::move(wf), kBufferSize);
  tap_ = tap;
}

util::Result<size_t> Client::streamRead(net::Conn& s, std::span<char> buf) {
  // Consumers must not sleep on replies already queued while the read waits
  // for the server; as long as bytes are ready, waking them costs more than
  // it gives. (A consumer reading a literal gets here too, while the reader
  // thread waits for it with nothing left to announce.)
  auto n = fetchUnwoken_.empty() ? s.Read(buf) : s.ReadOrIdle(buf, [this] { wakeFetchConsumers(); });
  if (n) taken_ += int64_t(*n);
  if (!n || *n == 0) streamEnded_ = true;
  if (n && *n > 0 && options_.DebugWriter) {
    std::lock_guard lock(debugMu_);
    if (auto st = options_.DebugWriter(std::string_view(buf.data(), *n)); !st) return util::Fail(st.error());
  }
  return n;
}

util::Status Client::streamWrite(net::Conn& s, WriteTap& tap, std::string_view data) {
  if (auto st = s.Write(data); !st) return st;
  if (!options_.DebugWriter) return {};
  // The copy, with every secret span shown once as the placeholder.
  std::string copy;
  uint64_t pos = tap.flushed, end = tap.flushed + data.size();
  for (auto& sp : tap.spans) {
    if (sp.end <= pos || sp.start >= end) continue;
    if (sp.start > pos) copy.append(data.substr(pos - tap.flushed, sp.start - pos));
    if (!sp.shown) {
      copy += kRedacted;
      sp.shown = true;
    }
    pos = std::min(end, std::max(pos, sp.end));
  }
  if (pos < end) copy.append(data.substr(pos - tap.flushed));
  tap.flushed = end;
  std::erase_if(tap.spans, [&](const Span& sp) { return sp.end <= end; });
  std::lock_guard lock(debugMu_);
  return options_.DebugWriter(copy);
}

}  // namespace imapclient
