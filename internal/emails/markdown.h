// Plain-text bodies rendered as HTML through cmark-gfm.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace emails {

// CommonMark with two extensions, automatic links of bare URLs and task-list
// check boxes; otherwise cmark's defaults, so raw HTML in the text is
// replaced by a comment and links with dangerous schemes lose their target.
// Safe to use from several threads (conversions run one at a time).
class MarkdownConverter {
 public:
  MarkdownConverter();
  util::Result<std::string> Convert(std::string_view text) const;
};

}  // namespace emails
