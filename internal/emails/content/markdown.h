// Plain-text bodies rendered as HTML through cmark-gfm.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace emails {

// The most text converted: the converter's time and the HTML it writes grow
// with it, and no one reads a longer plain-text mail in one piece.
inline constexpr size_t kMaxMarkdownBytes = size_t(1) << 20;

// Text refused by Convert: longer than kMaxMarkdownBytes, or converting to
// HTML whose layout would cost more than the page is given for one body
// (kMaxLayoutCost).
extern const util::Error ErrMarkdownTooComplex;

// CommonMark with two extensions, automatic links of bare URLs and task-list
// check boxes; otherwise cmark's defaults, so raw HTML in the text is
// replaced by a comment and links with dangerous schemes lose their target.
// Safe to use from several threads: conversions run side by side, apart
// from the inline pass (see markdown.cpp).
class MarkdownConverter {
 public:
  MarkdownConverter();
  // The HTML, or an error that Is ErrMarkdownTooComplex for text past the
  // bounds.
  util::Result<std::string> Convert(std::string_view text) const;
};

}  // namespace emails
