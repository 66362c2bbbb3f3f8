/*
 * BufferedReader keeps a window buf_[pos_, end_) over its source and refills it only when the
 * window is empty. base_ counts the consumed bytes that lie before buf_[0], so Consumed stays
 * right across refills. BufferedWriter appends to a string up to cap_, sends larger writes
 * straight to the sink, and keeps the first sink error in err_.
 */
#include "imap/internal/imapwire/bufio.h"

#include <algorithm>
#include <cstring>

namespace imapwire {

bool BufferedReader::Fill(util::Error* err) {
  if (pos_ < end_) return true;
  // Keep the last byte so that it can still be put back after a refill.
  size_t keep = 0;
  base_ += int64_t(pos_);
  if (pos_ > 0) {
    buf_[0] = buf_[pos_ - 1];
    keep = 1;
    // Moving the last byte to slot 0 puts buf_[0] one consumed byte earlier, so base_ drops by
    // one. After pos_ = 4096, base_ grows by 4095 and Consumed is unchanged.
    base_ -= 1;
  }
  pos_ = end_ = keep;
  auto n = source_(std::span<char>(buf_.data() + keep, buf_.size() - keep));
  if (!n) {
    *err = n.error();
    return false;
  }
  // At the end of the stream pos_ == end_ == keep, so Empty stays true and err is left untouched.
  if (*n == 0) return false;
  end_ = keep + *n;
  return true;
}

util::Result<size_t> BufferedReader::Read(std::span<char> out) {
  if (out.empty()) return 0;
  if (pos_ < end_) {
    size_t n = std::min(out.size(), end_ - pos_);
    std::memcpy(out.data(), buf_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // Large reads bypass the buffer.
  if (out.size() >= buf_.size()) {
    auto n = source_(out);
    if (n) base_ += int64_t(*n);
    return n;
  }
  util::Error err;
  if (!Fill(&err)) {
    if (err) return util::Fail(err);
    return 0;
  }
  // After a successful Fill the buffer holds bytes, so this call is served by the copy branch.
  return Read(out);
}

util::Status BufferedWriter::Write(std::string_view data) {
  if (err_) return util::Fail(err_);
  if (buf_.size() + data.size() <= cap_) {
    buf_.append(data);
    return {};
  }
  // Buffered bytes go out first, so the sink sees writes in order.
  if (auto st = Flush(); !st) return st;
  if (data.size() >= cap_) {
    if (auto st = sink_(data); !st) {
      err_ = st.error();
      return st;
    }
    return {};
  }
  buf_.append(data);
  return {};
}

util::Status BufferedWriter::Flush() {
  if (err_) return util::Fail(err_);
  if (buf_.empty()) return {};
  auto st = sink_(buf_);
  buf_.clear();
  if (!st) err_ = st.error();
  return st;
}

}  // namespace imapwire
