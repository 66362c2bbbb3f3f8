// Text parts read as the UTF-8 text the rest of the program works with:
// by their declared charset, and as the mail readers people know read the
// parts that declare none or one nobody knows.
#pragma once

#include <string>
#include <string_view>

#include "core/ctx.h"
#include "internal/types/email.h"

namespace emails {

// The converter's name for a charset label as mail carries it (any case,
// blanks or quotes around it, "latin1", "cp1252", "utf8", "x-" names); empty
// for a label that names no charset known here. Labels whose bytes senders
// fill from a wider charset are read in that one, as browsers do:
// ISO-8859-1 as windows-1252, Shift_JIS as windows-31j, GB2312 and GBK as
// GB18030, EUC-KR as CP949, Big5 as Big5-HKSCS. US-ASCII is "US-ASCII".
std::string charsetConverterName(std::string_view label);

// An HTML document's own charset declaration: the first <meta charset> or
// <meta http-equiv="Content-Type" content="...; charset=..."> whose label
// names a known charset (read as a browser's pre-scan reads the bytes:
// comments and other tags' attributes skipped). Empty without one.
std::string htmlDeclaredCharset(std::string_view html);

// The document with every <meta> declaration of a charset other than UTF-8
// rewritten to declare "utf-8": the text it goes on with is UTF-8.
std::string htmlDeclaringUTF8(std::string html);

// A text part's bytes (its transfer encoding undone) as UTF-8. They are
// read in the part's charset parameter, else, for HTML, the document's own
// declaration. Without either, with US-ASCII (what a part that declares
// nothing is reported to declare), or with a label that names no known
// charset (logged once per label), they are read as UTF-8 when they are
// valid UTF-8 and as windows-1252 otherwise. A byte the charset cannot map
// becomes U+FFFD. HTML comes out declaring UTF-8 (htmlDeclaringUTF8).
std::string textToUTF8(const util::Ctx& ctx, const types::BodyPart& part, std::string bytes);

}  // namespace emails
