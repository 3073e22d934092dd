#pragma once

// What one parse of the update document keeps of its first error, and the reason built from it:
// libxml2's English for the log, the user's Czech with the line and its first characters.
// No Qt here.

#include <string>
#include <string_view>
#include <vector>

#include <libxml/parser.h>

#include "step_result.h"

// What the handlers of one parse keep: what the limits count, and the first error, for the
// message built after parsing.
struct TParseState {
    int declaredAttributes = 0;              // in the document type
    long long nodes = 0;                     // made so far, counted against the node budget
    std::vector<int> openElementNamespaces;  // declared by each open element, outermost first
    int namespacesInScope = 0;               // their sum
    // Names the parser had interned when it last handed us a part of the tree; what it interns
    // beyond them belongs to the start tag it is reading.
    int namesAtLastCallback = 0;
    std::string_view lastPiece;  // the bytes handed to the parser last
    xmlParserCtxt* documentCtxt = nullptr;
    bool inputEnded = false;  // the reader has handed over its last byte
    bool seen = false;
    std::string reason;
    // What the user's reason is chosen by: the first error's code, and the names and the line
    // its message quotes (libxml2's str1, str2 and int1: for mismatched tags the start tag,
    // the end tag and the start tag's line).
    int domain = 0;
    int code = 0;
    std::string firstName;
    std::string secondName;
    int namedLine = 0;
    bool atEnd = false;  // the parser had read the whole document when it failed
    // The user's text of a reason of ours; the parser's own reasons are chosen by their code.
    std::string userReason;
    bool positioned = false;
    int line = 0;
};

// The encoding the parser decoded the bytes with: the one their first bytes show (a byte order
// mark, or "<?" in UTF-16 or UCS-4), else the declared one; empty for UTF-8.
std::string EncodingOfBytes(const std::string& bytes);

// The parse's failure from its first error, with the source line's excerpt.
TStepResult ParseFailure(const TParseState& first, const std::string& bytes,
                         const std::string& encodingName);
