#include "document/update_document.h"

#include <libxml/SAX2.h>
#include <libxml/dict.h>
#include <libxml/encoding.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "UProfiles.h"
#include "ascii.h"
#include "document/parse_failure.h"
#include "document/windows_1250.h"
#include "messages.h"
#include "step_result.h"
#include "system/event_log.h"

namespace {

using TParserCtxtPtr = std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)>;
using TXmlDocPtr = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;

std::string_view Text(const xmlChar* text) {
    return text != nullptr ? std::string_view(reinterpret_cast<const char*>(text)) : "";
}

// Nothing outside the document is ever loaded, whatever a DOCTYPE or an entity names.
xmlParserInputPtr RefuseExternalEntity(const char*, const char*, xmlParserCtxtPtr) {
    return nullptr;
}

// The loader and the encodings are process-wide libxml2 settings; nothing else in this program
// loads XML, so they are set once, before the first document, and never changed back.
void PrepareXmlLibrary() {
    static const bool prepared = [] {
        xmlInitParser();
        xmlSetExternalEntityLoader(RefuseExternalEntity);
        RegisterWindows1250Decoder();
        return true;
    }();
    (void)prepared;
}

void KeepReason(TParseState& first, const xmlError& error) {
    if (!first.seen) {
        first.seen = true;
        first.reason = TrimTrailingLineBreaks(error.message != nullptr ? error.message : "");
        first.domain = error.domain;
        first.code = error.code;
        first.firstName = error.str1 != nullptr ? error.str1 : "";
        first.secondName = error.str2 != nullptr ? error.str2 : "";
        first.namedLine = error.int1;
    }
}

// Whether the document's own parser stands past its last byte: whatever the error says, the
// document then ends before it is complete.
bool ParserAtEndOfDocument(const TParseState& first, const xmlParserCtxt* ctxt) {
    const xmlParserInput* input = ctxt != nullptr ? ctxt->input : nullptr;
    return ctxt == first.documentCtxt && ctxt->inputNr == 1 && first.inputEnded &&
           input != nullptr && input->cur != nullptr && input->end != nullptr &&
           input->cur >= input->end;
}

// Errors that make the document not well-formed. Validity errors and libxml2's other
// recoverable ones leave it readable: nothing is validated.
bool IsFailingContextError(const xmlError& error) {
    return error.level == XML_ERR_FATAL ||
           (error.level == XML_ERR_ERROR && error.domain == XML_FROM_NAMESPACE);
}

// Where the parser stands in the document, even while a context of its own checks an entity's
// text.
void KeepPosition(TParseState& first) {
    if (first.positioned) {
        return;
    }
    first.positioned = true;
    first.line = xmlSAX2GetLineNumber(first.documentCtxt);
}

// Errors met while libxml2 checks an entity's replacement text come from a context of its own
// that shares our handler and _private.
void KeepFirstContextError(void* userData, xmlErrorPtr error) {
    const auto* ctxt = static_cast<const xmlParserCtxt*>(userData);
    auto* first = ctxt != nullptr ? static_cast<TParseState*>(ctxt->_private) : nullptr;
    if (first == nullptr || error == nullptr || !IsFailingContextError(*error)) {
        return;
    }
    if (!first->seen) {
        first->atEnd = ParserAtEndOfDocument(*first, ctxt);
    }
    KeepReason(*first, *error);
    KeepPosition(*first);
}

// A failed conversion of the bytes arrives without a position, ahead of where the parser is;
// the position comes with the parser's next error, at the end of what could be decoded.
void KeepFirstThreadError(void* context, xmlErrorPtr error) {
    if (error != nullptr && error->level >= XML_ERR_ERROR) {
        KeepReason(*static_cast<TParseState*>(context), *error);
    }
}

// libxml2 reports encoding and I/O failures through the thread's handler, not the context's;
// ours takes them while one document is parsed, so they neither go to stderr nor get lost.
class TThreadErrorScope {
  public:
    explicit TThreadErrorScope(TParseState& first)
        : handler_(xmlStructuredError), context_(xmlStructuredErrorContext) {
        xmlSetStructuredErrorFunc(&first, KeepFirstThreadError);
    }
    ~TThreadErrorScope() { xmlSetStructuredErrorFunc(context_, handler_); }
    TThreadErrorScope(const TThreadErrorScope&) = delete;
    TThreadErrorScope& operator=(const TThreadErrorScope&) = delete;

  private:
    xmlStructuredErrorFunc handler_;
    void* context_;
};

// libxml2 checks every attribute of an element against all the others, and every name against
// every namespace in scope, so a few hostile elements can cost minutes of CPU within the size
// limit. Real documents have a handful of each; past this many the document fails.
constexpr int kMaxAttributes = 64;
// Each node of the tree costs a hundred bytes or more, and the document type's defaults are added
// to every element of their name, so the nodes (elements, attributes with their defaults,
// namespace declarations, texts, comments, instructions, references and declarations) are
// capped as well: real documents have a few dozen.
constexpr long long kMaxNodes = 16384;
// The parser reads the document in pieces of this size; between pieces the limits are looked at.
constexpr std::size_t kPieceBytes = 4096;
// A start tag within the limits interns at most its own name and prefix and, for each attribute
// and namespace declaration, a local name and a prefix or address.
constexpr int kMaxNamesInStartTag = 2 + 4 * kMaxAttributes;

// One of our own reasons for failing the parse: the English one and the user's.
TStepResult OwnReason(std::string reason, std::string userText) {
    return TStepResult::Failed("parse", std::move(reason)).ForUser(std::move(userText));
}

const std::string kMaxAttributesText = std::to_string(kMaxAttributes);

TStepResult TooManyAttributes() {
    return OwnReason("An element has more than " + kMaxAttributesText + " attributes",
                     msg::TooManyAttributesReason(kMaxAttributesText));
}

TStepResult TooManyDeclaredNamespaces() {
    return OwnReason("An element declares more than " + kMaxAttributesText + " namespaces",
                     msg::TooManyDeclaredNamespacesReason(kMaxAttributesText));
}

TStepResult TooManyNamespacesInScope() {
    return OwnReason("More than " + kMaxAttributesText + " namespaces are in scope",
                     msg::TooManyNamespacesInScopeReason(kMaxAttributesText));
}

TParseState& StateOf(xmlParserCtxt* ctxt) {
    return *static_cast<TParseState*>(ctxt->_private);
}

// Our own reason for failing the parse, at the position the parser has reached; the errors
// that follow from it are not the reason.
void KeepOwnReason(xmlParserCtxt* ctxt, const TStepResult& reason) {
    TParseState& first = StateOf(ctxt);
    if (!first.seen) {
        first.seen = true;
        first.reason = reason.Reason();
        first.userReason = reason.UserText();
    }
    KeepPosition(first);
}

// Counts the nodes the next step of the parse makes; past the budget the parse stops.
bool SpendNodes(xmlParserCtxt* ctxt, long long count) {
    TParseState& first = StateOf(ctxt);
    first.namesAtLastCallback = xmlDictSize(ctxt->dict);
    first.nodes += count;
    if (first.nodes <= kMaxNodes) {
        return true;
    }
    const std::string budget = std::to_string(kMaxNodes);
    KeepOwnReason(ctxt, OwnReason("The document has more than " + budget + " nodes",
                                  msg::TooManyNodesReason(budget)));
    xmlStopParser(ctxt);
    return false;
}

void StartElementWithinLimits(void* userData, const xmlChar* localname, const xmlChar* prefix,
                              const xmlChar* uri, int namespaceCount, const xmlChar** namespaces,
                              int attributeCount, int defaultedCount, const xmlChar** attributes) {
    auto* ctxt = static_cast<xmlParserCtxt*>(userData);
    TParseState& state = StateOf(ctxt);
    // The count includes the attributes the document type adds.
    TStepResult reason;
    if (attributeCount > kMaxAttributes) {
        reason = TooManyAttributes();
    } else if (namespaceCount > kMaxAttributes) {
        reason = TooManyDeclaredNamespaces();
    } else if (state.namespacesInScope + namespaceCount > kMaxAttributes) {
        reason = TooManyNamespacesInScope();
    }
    if (reason.Failed()) {
        KeepOwnReason(ctxt, reason);
        xmlStopParser(ctxt);
        return;
    }
    if (!SpendNodes(ctxt, 1 + namespaceCount + attributeCount)) {
        return;
    }
    state.openElementNamespaces.push_back(namespaceCount);
    state.namespacesInScope += namespaceCount;
    xmlSAX2StartElementNs(userData, localname, prefix, uri, namespaceCount, namespaces,
                          attributeCount, defaultedCount, attributes);
}

// The namespaces an element declared go out of scope with it.
void EndElementWithinLimits(void* userData, const xmlChar* localname, const xmlChar* prefix,
                            const xmlChar* uri) {
    auto* ctxt = static_cast<xmlParserCtxt*>(userData);
    TParseState& state = StateOf(ctxt);
    state.namesAtLastCallback = xmlDictSize(ctxt->dict);
    if (!state.openElementNamespaces.empty()) {
        state.namespacesInScope -= state.openElementNamespaces.back();
        state.openElementNamespaces.pop_back();
    }
    xmlSAX2EndElementNs(userData, localname, prefix, uri);
}

// An attribute declared with a default is added to every element of that name.
void DeclareAttributeWithinLimits(void* userData, const xmlChar* element, const xmlChar* name,
                                  int type, int def, const xmlChar* defaultValue,
                                  xmlEnumeration* tree) {
    auto* ctxt = static_cast<xmlParserCtxt*>(userData);
    if (++StateOf(ctxt).declaredAttributes > kMaxAttributes) {
        xmlFreeEnumeration(tree);
        KeepOwnReason(ctxt, OwnReason("The document type declares more than " + kMaxAttributesText +
                                          " attributes",
                                      msg::TooManyDeclaredAttributesReason(kMaxAttributesText)));
        xmlStopParser(ctxt);
        return;
    }
    if (!SpendNodes(ctxt, 1)) {
        xmlFreeEnumeration(tree);
        return;
    }
    xmlSAX2AttributeDecl(userData, element, name, type, def, defaultValue, tree);
}

// Text that follows text joins its node.
void CharactersWithinLimits(void* userData, const xmlChar* text, int length) {
    auto* ctxt = static_cast<xmlParserCtxt*>(userData);
    const xmlNode* last = ctxt->node != nullptr ? ctxt->node->last : nullptr;
    const bool joins = last != nullptr && last->type == XML_TEXT_NODE;
    if (joins) {
        StateOf(ctxt).namesAtLastCallback = xmlDictSize(ctxt->dict);
    }
    if (joins || SpendNodes(ctxt, 1)) {
        xmlSAX2Characters(userData, text, length);
    }
}

void CDataWithinLimits(void* userData, const xmlChar* text, int length) {
    if (SpendNodes(static_cast<xmlParserCtxt*>(userData), 1)) {
        xmlSAX2CDataBlock(userData, text, length);
    }
}

void CommentWithinLimits(void* userData, const xmlChar* text) {
    if (SpendNodes(static_cast<xmlParserCtxt*>(userData), 1)) {
        xmlSAX2Comment(userData, text);
    }
}

void InstructionWithinLimits(void* userData, const xmlChar* target, const xmlChar* data) {
    if (SpendNodes(static_cast<xmlParserCtxt*>(userData), 1)) {
        xmlSAX2ProcessingInstruction(userData, target, data);
    }
}

void ReferenceWithinLimits(void* userData, const xmlChar* name) {
    if (SpendNodes(static_cast<xmlParserCtxt*>(userData), 1)) {
        xmlSAX2Reference(userData, name);
    }
}

void DeclareEntityWithinLimits(void* userData, const xmlChar* name, int type,
                               const xmlChar* publicId, const xmlChar* systemId, xmlChar* content) {
    if (SpendNodes(static_cast<xmlParserCtxt*>(userData), 1)) {
        xmlSAX2EntityDecl(userData, name, type, publicId, systemId, content);
    }
}

void DeclareElementWithinLimits(void* userData, const xmlChar* name, int type,
                                xmlElementContent* content) {
    if (SpendNodes(static_cast<xmlParserCtxt*>(userData), 1)) {
        xmlSAX2ElementDecl(userData, name, type, content);
    }
}

void DeclareNotationWithinLimits(void* userData, const xmlChar* name, const xmlChar* publicId,
                                 const xmlChar* systemId) {
    if (SpendNodes(static_cast<xmlParserCtxt*>(userData), 1)) {
        xmlSAX2NotationDecl(userData, name, publicId, systemId);
    }
}

// Every part of the tree goes through a count first.
void InstallLimits(xmlSAXHandler& sax) {
    sax.startElementNs = StartElementWithinLimits;
    sax.endElementNs = EndElementWithinLimits;
    sax.attributeDecl = DeclareAttributeWithinLimits;
    sax.characters = CharactersWithinLimits;
    sax.ignorableWhitespace = CharactersWithinLimits;
    sax.cdataBlock = CDataWithinLimits;
    sax.comment = CommentWithinLimits;
    sax.processingInstruction = InstructionWithinLimits;
    sax.reference = ReferenceWithinLimits;
    sax.entityDecl = DeclareEntityWithinLimits;
    sax.elementDecl = DeclareElementWithinLimits;
    sax.notationDecl = DeclareNotationWithinLimits;
}

// The document, handed to the parser piece by piece.
struct TDocumentPieces {
    const std::string& bytes;
    xmlParserCtxt* ctxt;
    std::size_t offset = 0;
};

// Whether most of the items of the start tag in `piece` declare namespaces: the bytes name the
// limit that was passed; in an encoding that is not ASCII's they name attributes.
bool MostlyNamespaceDeclarations(std::string_view piece) {
    std::size_t declarations = 0;
    for (std::size_t at = piece.find("xmlns"); at != std::string_view::npos;
         at = piece.find("xmlns", at + 1)) {
        ++declarations;
    }
    const auto items = static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '='));
    return declarations > 0 && 2 * declarations >= items;
}

// libxml2 hands over a start tag only once it has read all of it, checking every attribute
// against the others as it goes, so the names it interns meanwhile are looked at between
// pieces: more than a start tag within the limits can have fail the document. The parser must
// not be stopped from inside its read; the input ends there instead, and the parse fails with
// our reason.
int ReadNextPiece(void* context, char* buffer, int length) {
    auto& pieces = *static_cast<TDocumentPieces*>(context);
    xmlParserCtxt* ctxt = pieces.ctxt;
    TParseState& state = StateOf(ctxt);
    if (xmlDictSize(ctxt->dict) - state.namesAtLastCallback > kMaxNamesInStartTag) {
        KeepOwnReason(ctxt, MostlyNamespaceDeclarations(state.lastPiece)
                                ? TooManyDeclaredNamespaces()
                                : TooManyAttributes());
        return 0;
    }
    const std::size_t size = std::min({pieces.bytes.size() - pieces.offset, kPieceBytes,
                                       static_cast<std::size_t>(std::max(length, 0))});
    state.inputEnded = pieces.offset + size == pieces.bytes.size();
    std::memcpy(buffer, pieces.bytes.data() + pieces.offset, size);
    state.lastPiece = std::string_view(pieces.bytes).substr(pieces.offset, size);
    pieces.offset += size;
    return static_cast<int>(size);
}

// Parsed from the bytes as they are: no validation, no DTD or entity loading and no entity
// substitution, so a reference stays a node of its own and is never expanded.
TResultOf<TXmlDocPtr> ParseDocument(const std::string& bytes) {
    PrepareXmlLibrary();
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        return TStepResult::Failed("parse", "The document is too large to be parsed")
            .ForUser(msg::DocumentTooLargeToParseReason());
    }
    const TParserCtxtPtr ctxt(xmlNewParserCtxt(), &xmlFreeParserCtxt);
    if (ctxt == nullptr) {
        return TStepResult::Failed("parse", "The XML parser could not be created")
            .ForUser(msg::ParserNotCreatedReason());
    }
    TParseState state;
    state.documentCtxt = ctxt.get();
    ctxt->_private = &state;
    ctxt->sax->serror = KeepFirstContextError;
    InstallLimits(*ctxt->sax);
    const TThreadErrorScope threadErrors(state);

    TDocumentPieces pieces{bytes, ctxt.get()};
    TXmlDocPtr doc(xmlCtxtReadIO(ctxt.get(), ReadNextPiece, nullptr, &pieces, nullptr, nullptr,
                                 XML_PARSE_NONET),
                   &xmlFreeDoc);
    // libxml2 keeps a document after some failures (an undeclared prefix, bytes its converter
    // refuses after the root element); any of them fails it all the same.
    if (doc == nullptr || !ctxt->wellFormed || !ctxt->nsWellFormed || state.seen) {
        KeepPosition(state);
        return ParseFailure(state, bytes, EncodingOfBytes(bytes));
    }
    return doc;
}

std::string_view NamespaceOf(const xmlNode& node) {
    return node.ns != nullptr ? Text(node.ns->href) : "";
}

// The name as written: "prefix:local", or the local name alone.
std::string TagName(const xmlNode& element) {
    const std::string_view prefix = element.ns != nullptr ? Text(element.ns->prefix) : "";
    const std::string_view local = Text(element.name);
    return prefix.empty() ? std::string(local) : std::string(prefix) + ":" + std::string(local);
}

// A child without a namespace of its own counts as in the root's.
bool InRootNamespace(const xmlNode& child, std::string_view rootNamespace) {
    const std::string_view own = NamespaceOf(child);
    return EqualsIgnoringAsciiCase(own.empty() ? rootNamespace : own, rootNamespace);
}

const xmlNode* FindChildElement(const xmlNode& root, const std::string& name) {
    const std::string_view rootNamespace = NamespaceOf(root);
    for (const xmlNode* child = root.children; child != nullptr; child = child->next) {
        if (child->type != XML_ELEMENT_NODE) {
            continue;
        }
        if (!rootNamespace.empty() && !InRootNamespace(*child, rootNamespace)) {
            continue;
        }
        if (Text(child->name) == name || TagName(*child) == name) {
            return child;
        }
    }
    return nullptr;
}

bool IsXmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Text nodes of white space alone are not part of the document as it is read.
bool IsWhiteSpaceText(const xmlNode& node) {
    if (node.type != XML_TEXT_NODE) {
        return false;
    }
    for (const char c : Text(node.content)) {
        if (!IsXmlSpace(c)) {
            return false;
        }
    }
    return true;
}

// The value of the element's single text or CDATA child; no children give the empty text.
std::optional<std::string> TextContent(const xmlNode& element) {
    const xmlNode* single = nullptr;
    for (const xmlNode* child = element.children; child != nullptr; child = child->next) {
        if (IsWhiteSpaceText(*child)) {
            continue;
        }
        if (single != nullptr) {
            return std::nullopt;
        }
        single = child;
    }
    if (single == nullptr) {
        return std::string();
    }
    if (single->type != XML_TEXT_NODE && single->type != XML_CDATA_SECTION_NODE) {
        return std::nullopt;
    }
    return std::string(Text(single->content));
}

// Hands the text of the element `name` to `store`; a missing element stores nothing.
template <typename TStore>
TStepResult ReadField(const xmlNode& root, const std::string& name, TStore store) {
    const xmlNode* element = FindChildElement(root, name);
    if (element == nullptr) {
        return {};
    }
    std::optional<std::string> text = TextContent(*element);
    if (!text) {
        const std::string tag = TagName(*element);
        return TStepResult::Failed("field",
                                   "Element \"" + tag + "\" does not contain a single text node")
            .ForUser(msg::ElementNotTextReason(tag));
    }
    store(std::move(*text));
    return {};
}

// An element whose text goes as it is into a member of the record.
struct TTextField {
    std::string name;
    std::string TNovaverze::*member;
};

// Each field in turn, up to the first that fails.
TStepResult ReadTextFields(const xmlNode& root, const std::vector<TTextField>& fields,
                           TNovaverze& info) {
    for (const TTextField& field : fields) {
        TStepResult read = ReadField(root, field.name, [&info, &field](std::string text) {
            info.*field.member = std::move(text);
        });
        if (read.Failed()) {
            return read;
        }
    }
    return {};
}

// Every build reads the patches; a build without keys that finds markup in them ignores them,
// since patches never fail an update it could make from whole files.
TStepResult ReadPatchFields(const xmlNode& root, TNovaverze& info) {
    const TStepResult read = ReadTextFields(
        root, {{"zaplaty", &TNovaverze::zaplaty}, {"podpiszaplat", &TNovaverze::podpiszaplat}},
        info);
    if (read.Failed()) {
        info.zaplaty.clear();
        info.podpiszaplat.clear();
    }
    return read;
}

// A build without keys holds the files to `otisky` alone, with no signature: markup in it costs
// only those checks (the list is left empty, as if it were not there), never the fetch.
void ReadHashListAlone(const xmlNode& root, TNovaverze& info) {
    const TStepResult read = ReadTextFields(root, {{"otisky", &TNovaverze::otisky}}, info);
    if (read.Failed()) {
        info.otisky.clear();
        LogFailure("\"otisky\" ignored, the files are fetched unchecked", read);
    }
}

// Builds with keys and the maker's tool: a fault in any of these fails the read.
TStepResult ReadSignedFields(const xmlNode& root, TNovaverze& info) {
    TStepResult read = ReadTextFields(root,
                                      {{"otisky", &TNovaverze::otisky},
                                       {"podpis", &TNovaverze::podpis},
                                       {"platnost", &TNovaverze::platnost}},
                                      info);
    if (read.Ok()) {
        read = ReadPatchFields(root, info);
    }
    if (read.Failed()) {
        std::string reason = read.Reason();
        reason[0] = AsciiLower(reason[0]);
        return TStepResult::Failed("signature", std::string(kNotSignedText) + ": " + reason)
            .ForUser(msg::NotSignedReason());
    }
    return {};
}

// The failure also becomes the record's `stav`.
TStepResult FailedRead(TNovaverze& info, TStepResult failure) {
    info.stav = failure.Reason();
    return failure;
}

}  // namespace

TStepResult ReadUpdateDocument(const std::string& bytes, const std::string& versionNodeName,
                               TNovaverze& info, TSignedFields signedFields) {
    const TResultOf<TXmlDocPtr> doc = ParseDocument(bytes);
    if (doc.Failed()) {
        return FailedRead(info, doc.Failure());
    }
    const xmlNode* root = xmlDocGetRootElement(doc->get());
    if (root == nullptr) {
        return {};
    }
    TStepResult read = ReadTextFields(*root,
                                      {{versionNodeName, &TNovaverze::verze},
                                       {"popis", &TNovaverze::popis},
                                       {"soubory", &TNovaverze::soubory}},
                                      info);
    if (read.Ok()) {
        read = ReadField(*root, "dulezitost",
                         [&info](const std::string& text) { info.dulezitost = ReadInteger(text); });
    }
    if (read.Ok() && signedFields == TSignedFields::Read) {
        read = ReadSignedFields(*root, info);
    } else if (read.Ok()) {
        // Without keys a list with markup only costs its checks or patches, never the fetch.
        ReadHashListAlone(*root, info);
        (void)ReadPatchFields(*root, info);
    }
    return read.Ok() ? read : FailedRead(info, std::move(read));
}

std::string ChildElementXml(const std::string& name, const std::string& text) {
    std::string element = "  <" + name + ">";
    for (const char c : text) {
        switch (c) {
            case '&':
                element += "&amp;";
                break;
            case '<':
                element += "&lt;";
                break;
            case '>':
                element += "&gt;";
                break;
            case '\r':
                element += "&#13;";
                break;
            default:
                element += c;
        }
    }
    return element + "</" + name + ">\n";
}
