/*
 * Builds body part records from IMAP single-part structures and gathers a message's address lists
 * in a fixed order.
 */
#include "internal/types/email.h"

#include "internal/types/partid.h"

namespace types {

BodyPart NewBodyPartFromStructure(const std::vector<int>& path, const imap::BodyStructureSinglePart& s) {
  BodyPart p;
  p.Description = s.Description;
  if (p.Description.empty()) {
    if (auto it = s.Params.find("name"); it != s.Params.end()) p.Description = it->second;
  }
  // Tested separately, so an empty "name" still falls through to the file name.
  if (p.Description.empty()) {
    if (const imap::BodyStructureDisposition* d = s.Disposition()) {
      if (auto it = d->Params.find("filename"); it != d->Params.end()) p.Description = it->second;
    }
  }
  p.PartID = path;
  p.PartStr = types::PartIDToString(path);
  p.Type = s.MediaType();
  p.Encoding = s.Encoding;
  p.Size = s.Size;
  p.ContentID = s.ID;
  auto charset = s.Params.find("charset");
  // A missing charset gives an empty string, so Charset is set rather than left empty.
  p.Charset = charset != s.Params.end() ? charset->second : "";
  return p;
}

Addresses Email::GetAddresses() const {
  Addresses out;
  for (const auto* list : {&From, &To, &Sender, &CC, &BCC, &ReplyTo}) {
    // Unset lists are skipped; set but empty lists add nothing.
    if (*list) out.insert(out.end(), (*list)->begin(), (*list)->end());
  }
  return out;
}

}  // namespace types
