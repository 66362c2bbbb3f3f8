// Walks any server response with the decoder, discarding its values: just
// enough grammar (tag, status replies with their code and text, data
// responses made of strings, lists, flags, atoms and sections) to drive the
// decoder over real server output in tests, the fuzz target and the
// benchmark. Not part of the library.
#pragma once

#include <string>

#include "imap/internal/imapwire/decoder.h"

namespace imapwire {

// One value of a data response: a string, a list, a flag, an atom, with any
// "]" closing a section (BODY[HEADER.FIELDS (DATE)]<0>) that follows.
inline bool WalkValue(Decoder& dec) {
  std::string s;
  if (dec.Special('\\')) {
    if (!dec.Special('*') && !dec.ExpectAtom(&s)) return false;
  } else if (dec.String(&s)) {
  } else if (auto r = dec.List([&]() -> util::Status {
               if (!WalkValue(dec)) return util::Fail(dec.Err());
               return {};
             });
             !r) {
    return false;
  } else if (!*r && !dec.ExpectAtom(&s)) {
    return false;
  }
  while (dec.Special(']')) dec.Atom(&s);
  return !dec.Err();
}

inline util::Status WalkResponse(Decoder& dec) {
  std::string s;
  if (dec.Special('+')) {
    if (dec.SP()) dec.Text(&s);
    if (!dec.ExpectCRLF()) return util::Fail(dec.Err());
    return {};
  }
  if (!dec.Special('*') && !dec.ExpectAtom(&s)) return util::Fail(dec.Err());
  if (!dec.ExpectSP() || !dec.ExpectAtom(&s)) return util::Fail(dec.Err());
  if (s == "OK" || s == "NO" || s == "BAD" || s == "BYE" || s == "PREAUTH") {
    if (dec.SP()) {
      if (dec.Special('[')) {
        dec.DiscardUntilByte(']');
        if (!dec.ExpectSpecial(']')) return util::Fail(dec.Err());
        if (dec.SP()) dec.Text(&s);
      } else {
        dec.Text(&s);
      }
    }
  } else {
    while (dec.SP()) {
      if (!WalkValue(dec)) return util::Fail(dec.Err());
    }
  }
  if (!dec.ExpectCRLF()) return util::Fail(dec.Err());
  return {};
}

}  // namespace imapwire
