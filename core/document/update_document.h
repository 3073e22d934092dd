#pragma once

// The update document's bytes read into its record with libxml2, within limits that keep a
// hostile document cheap; and the writer of one of its elements for the maker's tool. It
// depends on nothing of the fetch or the signature check. No Qt here.

#include <string>
#include <string_view>

#include "document/update_record.h"
#include "step_result.h"

// Whether `podpis` and `platnost` are read and a fault in the signed elements fails the read:
// only builds with signing keys (and the maker's tool) look at them, so nothing in them can fail
// another build's fetch. `otisky`, `zaplaty` and `podpiszaplat` are read either way; markup inside
// them fails only a read of the signed fields, and otherwise leaves `otisky` (logged) or both
// patch elements empty.
enum class TSignedFields { Ignored, Read };

// Reads the fields from the document's bytes into `info`, in table order, each stored right
// after it is read; a failure sets `stav` to its reason, keeps what was read before it and
// comes back with the user's text.
TStepResult ReadUpdateDocument(const std::string& bytes, const std::string& versionNodeName,
                               TNovaverze& info,
                               TSignedFields signedFields = TSignedFields::Ignored);

// The XML of one direct child of the root as a maker writes it, on one line: `text` escaped so
// that the reader gives it back exactly (a CR as a character reference, since a plain one reads
// as LF).
std::string ChildElementXml(const std::string& name, const std::string& text);
