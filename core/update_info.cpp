#include "update_info.h"

#include <libxml/SAX2.h>
#include <libxml/encoding.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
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

#include "event_log.h"
#include "failure_texts.h"
#include "http_request.h"
#include "signed_update.h"
#include "windows_1250.h"

namespace {

using TParserCtxtPtr = std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)>;
using TXmlDocPtr = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;
using TXmlBufferPtr = std::unique_ptr<xmlBuffer, decltype(&xmlBufferFree)>;

struct TEncodingHandlerClose {
    void operator()(xmlCharEncodingHandler* handler) const { xmlCharEncCloseFunc(handler); }
};
using TEncodingHandlerPtr = std::unique_ptr<xmlCharEncodingHandler, TEncodingHandlerClose>;

constexpr std::size_t kExcerptCharacters = 40;
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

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

// What the handlers of one parse keep: the first error, for the message built after parsing,
// and what the limits on attributes count.
struct TFirstParseError {
    int declaredAttributes = 0;              // in the document type
    long long nodes = 0;                     // made so far, counted against the node budget
    std::vector<int> openElementNamespaces;  // declared by each open element, outermost first
    int namespacesInScope = 0;               // their sum
    xmlParserCtxt* documentCtxt = nullptr;
    bool seen = false;
    std::string reason;
    bool positioned = false;
    int line = 0;
    std::string encodingName;  // the converter the parser was decoding the bytes with
};

std::string TrimTrailingLineBreaks(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return text;
}

void KeepReason(TFirstParseError& first, const xmlError& error) {
    if (!first.seen) {
        first.seen = true;
        first.reason = TrimTrailingLineBreaks(error.message != nullptr ? error.message : "");
    }
}

// Errors that make the document not well-formed. Validity errors and libxml2's other
// recoverable ones leave it readable: nothing is validated.
bool IsFailingContextError(const xmlError& error) {
    return error.level == XML_ERR_FATAL ||
           (error.level == XML_ERR_ERROR && error.domain == XML_FROM_NAMESPACE);
}

// Where the parser stands in the document itself, even while it reads an entity's text.
void KeepPosition(TFirstParseError& first) {
    const xmlParserCtxt* document = first.documentCtxt;
    if (first.positioned || document->inputNr < 1 || document->inputTab[0] == nullptr) {
        return;
    }
    const xmlParserInput* input = document->inputTab[0];
    first.positioned = true;
    first.line = input->line;
    if (input->buf != nullptr && input->buf->encoder != nullptr &&
        input->buf->encoder->name != nullptr) {
        first.encodingName = input->buf->encoder->name;
    }
}

// Errors met while libxml2 checks an entity's replacement text come from a context of its own
// that shares our handler and _private.
void KeepFirstContextError(void* userData, xmlErrorPtr error) {
    const auto* ctxt = static_cast<const xmlParserCtxt*>(userData);
    auto* first = ctxt != nullptr ? static_cast<TFirstParseError*>(ctxt->_private) : nullptr;
    if (first == nullptr || error == nullptr || !IsFailingContextError(*error)) {
        return;
    }
    KeepReason(*first, *error);
    KeepPosition(*first);
}

// A failed conversion of the bytes arrives without a position, ahead of where the parser is;
// the position comes with the parser's next error, at the end of what could be decoded.
void KeepFirstThreadError(void* context, xmlErrorPtr error) {
    if (error != nullptr && error->level >= XML_ERR_ERROR) {
        KeepReason(*static_cast<TFirstParseError*>(context), *error);
    }
}

// libxml2 reports encoding and I/O failures through the thread's handler, not the context's;
// ours takes them while one document is parsed, so they neither go to stderr nor get lost.
class TThreadErrorScope {
  public:
    explicit TThreadErrorScope(TFirstParseError& first)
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

// Up to `count` characters of `text`; a byte that is not UTF-8 counts as one U+FFFD.
std::string FirstCharacters(std::string_view text, std::size_t count) {
    std::string result;
    for (std::size_t taken = 0; taken < count && !text.empty(); ++taken) {
        const std::optional<TUtf8Character> character = ReadUtf8Character(text, 0);
        const std::size_t length = character ? character->length : 0;
        result += length == 0 ? kReplacementCharacter : text.substr(0, length);
        text.remove_prefix(length == 0 ? 1 : length);
    }
    return result;
}

std::string ValidUtf8(std::string_view text) {
    return FirstCharacters(text, text.size());
}

// The document as UTF-8 text, decoded as the parser decoded it. The parser's own buffer cannot
// serve: it drops what it has consumed, so the start of a long line may be gone.
std::string DecodedSource(const std::string& bytes, const std::string& encodingName) {
    std::string text = bytes;
    if (!encodingName.empty()) {
        const TEncodingHandlerPtr handler(xmlFindCharEncodingHandler(encodingName.c_str()));
        const TXmlBufferPtr in(xmlBufferCreateSize(bytes.size() + 1), &xmlBufferFree);
        const TXmlBufferPtr out(xmlBufferCreate(), &xmlBufferFree);
        if (handler != nullptr && in != nullptr && out != nullptr &&
            xmlBufferAdd(in.get(), reinterpret_cast<const xmlChar*>(bytes.data()),
                         static_cast<int>(bytes.size())) == 0) {
            // Converts until the converter stops making progress, at the end or at a bad byte.
            for (int left = xmlBufferLength(in.get()); left > 0;) {
                const int result = xmlCharEncInFunc(handler.get(), out.get(), in.get());
                const int nowLeft = xmlBufferLength(in.get());
                if (result == -2 || nowLeft == left) {
                    break;
                }
                left = nowLeft;
            }
            text.assign(reinterpret_cast<const char*>(xmlBufferContent(out.get())),
                        static_cast<std::size_t>(xmlBufferLength(out.get())));
        }
    }
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.erase(0, 3);
    }
    return text;
}

// The first characters of line `line` (counted from 1, as the parser counts them).
std::string SourceLineExcerpt(std::string_view source, int line) {
    if (line < 1) {
        return {};
    }
    for (int current = 1; current < line; ++current) {
        const std::size_t lineBreak = source.find('\n');
        if (lineBreak == std::string_view::npos) {
            return {};
        }
        source.remove_prefix(lineBreak + 1);
    }
    source = source.substr(0, source.find_first_of(std::string_view("\r\n\0", 3)));
    return FirstCharacters(source, kExcerptCharacters);
}

// Messages shown to the user break their lines with CR LF; libxml2's reasons use LF alone.
std::string WithCrLfLineBreaks(std::string_view text) {
    std::string result;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) {
            result += '\r';
        }
        result += text[i];
    }
    return result;
}

std::string ParseErrorMessage(const TFirstParseError& first, const std::string& bytes) {
    if (!first.seen) {
        return "The document could not be parsed";
    }
    // Some reasons quote the source by bytes and may cut a character in two.
    std::string message =
        WithCrLfLineBreaks(ValidUtf8(first.reason)) + "\r\nLine: " + std::to_string(first.line);
    const std::string excerpt =
        SourceLineExcerpt(DecodedSource(bytes, first.encodingName), first.line);
    if (!excerpt.empty()) {
        message += "\r\n" + excerpt;
    }
    return message;
}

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

const std::string& TooManyAttributesText() {
    static const std::string text =
        "An element has more than " + std::to_string(kMaxAttributes) + " attributes";
    return text;
}

const std::string& TooManyDeclaredNamespacesText() {
    static const std::string text =
        "An element declares more than " + std::to_string(kMaxAttributes) + " namespaces";
    return text;
}

const std::string& TooManyNamespacesInScopeText() {
    static const std::string text =
        "More than " + std::to_string(kMaxAttributes) + " namespaces are in scope";
    return text;
}

// The reason when `inScope` namespaces are known, `declared` of them on the element being read;
// empty within the limits.
std::string NamespaceLimitReason(int declared, int inScope) {
    if (declared > kMaxAttributes) {
        return TooManyDeclaredNamespacesText();
    }
    return inScope > kMaxAttributes ? TooManyNamespacesInScopeText() : std::string();
}

// Our own reason for failing the parse, at the position the parser has reached; the errors
// that follow from it are not the reason.
void KeepOwnReason(xmlParserCtxt* ctxt, const std::string& reason) {
    TFirstParseError& first = *static_cast<TFirstParseError*>(ctxt->_private);
    if (!first.seen) {
        first.seen = true;
        first.reason = reason;
    }
    KeepPosition(first);
}

// Counts the nodes the next step of the parse makes; past the budget the parse stops.
bool SpendNodes(xmlParserCtxt* ctxt, long long count) {
    TFirstParseError& first = *static_cast<TFirstParseError*>(ctxt->_private);
    first.nodes += count;
    if (first.nodes <= kMaxNodes) {
        return true;
    }
    KeepOwnReason(ctxt, "The document has more than " + std::to_string(kMaxNodes) + " nodes");
    xmlStopParser(ctxt);
    return false;
}

void StartElementWithinLimits(void* userData, const xmlChar* localname, const xmlChar* prefix,
                              const xmlChar* uri, int namespaceCount, const xmlChar** namespaces,
                              int attributeCount, int defaultedCount, const xmlChar** attributes) {
    auto* ctxt = static_cast<xmlParserCtxt*>(userData);
    // The count includes the attributes the document type adds.
    const std::string reason = attributeCount > kMaxAttributes
                                   ? TooManyAttributesText()
                                   : NamespaceLimitReason(namespaceCount, ctxt->nsNr / 2);
    if (!reason.empty()) {
        KeepOwnReason(ctxt, reason);
        xmlStopParser(ctxt);
        return;
    }
    if (!SpendNodes(ctxt, 1 + namespaceCount + attributeCount)) {
        return;
    }
    auto& first = *static_cast<TFirstParseError*>(ctxt->_private);
    first.openElementNamespaces.push_back(namespaceCount);
    first.namespacesInScope += namespaceCount;
    xmlSAX2StartElementNs(userData, localname, prefix, uri, namespaceCount, namespaces,
                          attributeCount, defaultedCount, attributes);
}

// The namespaces an element declared go out of scope with it.
void EndElementWithinLimits(void* userData, const xmlChar* localname, const xmlChar* prefix,
                            const xmlChar* uri) {
    auto* ctxt = static_cast<xmlParserCtxt*>(userData);
    auto& first = *static_cast<TFirstParseError*>(ctxt->_private);
    if (!first.openElementNamespaces.empty()) {
        first.namespacesInScope -= first.openElementNamespaces.back();
        first.openElementNamespaces.pop_back();
    }
    xmlSAX2EndElementNs(userData, localname, prefix, uri);
}

// An attribute declared with a default is added to every element of that name.
void DeclareAttributeWithinLimits(void* userData, const xmlChar* element, const xmlChar* name,
                                  int type, int def, const xmlChar* defaultValue,
                                  xmlEnumeration* tree) {
    auto* ctxt = static_cast<xmlParserCtxt*>(userData);
    auto& first = *static_cast<TFirstParseError*>(ctxt->_private);
    if (++first.declaredAttributes > kMaxAttributes) {
        xmlFreeEnumeration(tree);
        KeepOwnReason(ctxt, "The document type declares more than " +
                                std::to_string(kMaxAttributes) + " attributes");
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

// libxml2 checks the attributes of an element only once it has read them all, so the limits
// are also looked at between pieces: its attribute table (which grows to about twice the most
// attributes an element has had) and its namespace stack, whose entries past those of the open
// elements belong to the start tag being read. The parser must not be stopped from inside its
// read; the input ends there instead, and the parse fails with our reason.
int ReadNextPiece(void* context, char* buffer, int length) {
    auto& pieces = *static_cast<TDocumentPieces*>(context);
    xmlParserCtxt* ctxt = pieces.ctxt;
    const int inScope = ctxt->nsNr / 2;
    const int declaredInTag =
        inScope - static_cast<TFirstParseError*>(ctxt->_private)->namespacesInScope;
    const std::string reason = ctxt->maxatts / 5 > 4 * kMaxAttributes
                                   ? TooManyAttributesText()
                                   : NamespaceLimitReason(declaredInTag, inScope);
    if (!reason.empty()) {
        KeepOwnReason(ctxt, reason);
        return 0;
    }
    const std::size_t size = std::min({pieces.bytes.size() - pieces.offset, kPieceBytes,
                                       static_cast<std::size_t>(std::max(length, 0))});
    std::memcpy(buffer, pieces.bytes.data() + pieces.offset, size);
    pieces.offset += size;
    return static_cast<int>(size);
}

// Parsed from the bytes as they are: no validation, no DTD or entity loading and no entity
// substitution, so a reference stays a node of its own and is never expanded.
TXmlDocPtr ParseDocument(const std::string& bytes, std::string& error) {
    PrepareXmlLibrary();
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        error = "The document is too large to be parsed";
        return {nullptr, &xmlFreeDoc};
    }
    const TParserCtxtPtr ctxt(xmlNewParserCtxt(), &xmlFreeParserCtxt);
    if (ctxt == nullptr) {
        error = "The XML parser could not be created";
        return {nullptr, &xmlFreeDoc};
    }
    TFirstParseError first;
    first.documentCtxt = ctxt.get();
    ctxt->_private = &first;
    ctxt->sax->serror = KeepFirstContextError;
    InstallLimits(*ctxt->sax);
    const TThreadErrorScope threadErrors(first);

    TDocumentPieces pieces{bytes, ctxt.get()};
    TXmlDocPtr doc(xmlCtxtReadIO(ctxt.get(), ReadNextPiece, nullptr, &pieces, nullptr, nullptr,
                                 XML_PARSE_NONET),
                   &xmlFreeDoc);
    // libxml2 keeps a document after some failures (an undeclared prefix, bytes its converter
    // refuses after the root element); any of them fails it all the same.
    if (doc == nullptr || !ctxt->wellFormed || !ctxt->nsWellFormed || first.seen) {
        KeepPosition(first);
        error = ParseErrorMessage(first, bytes);
        doc.reset();
    }
    return doc;
}

std::string_view Text(const xmlChar* text) {
    return text != nullptr ? std::string_view(reinterpret_cast<const char*>(text)) : "";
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
bool ReadTextContent(const xmlNode& element, std::string& text) {
    const xmlNode* single = nullptr;
    for (const xmlNode* child = element.children; child != nullptr; child = child->next) {
        if (IsWhiteSpaceText(*child)) {
            continue;
        }
        if (single != nullptr) {
            return false;
        }
        single = child;
    }
    if (single == nullptr) {
        text.clear();
        return true;
    }
    if (single->type != XML_TEXT_NODE && single->type != XML_CDATA_SECTION_NODE) {
        return false;
    }
    text = Text(single->content);
    return true;
}

// Hands the text of the element `name` to `store`; a missing element stores nothing.
template <typename TStore>
bool ReadField(const xmlNode& root, const std::string& name, std::string& error, TStore store) {
    const xmlNode* element = FindChildElement(root, name);
    if (element == nullptr) {
        return true;
    }
    std::string text;
    if (!ReadTextContent(*element, text)) {
        error = "Element \"" + TagName(*element) + "\" does not contain a single text node";
        return false;
    }
    store(std::move(text));
    return true;
}

// Builds without keys never look at these two, so nothing in them can fail such a build's fetch.
void ReadSignatureFields(const xmlNode& root, TNovaverze& info) {
    std::string error;
    const bool read = ReadField(root, "otisky", error,
                                [&info](std::string text) { info.otisky = std::move(text); }) &&
                      ReadField(root, "podpis", error,
                                [&info](std::string text) { info.podpis = std::move(text); });
    if (!read) {
        error[0] = AsciiLower(error[0]);
        info.stav = std::string(kNotSignedText) + ": " + error;
    }
}

// The user reads the fetch's failure in Czech; its English cause goes to the system log.
void ShowFailureInCzech(TNovaverze& info, int curlCode) {
    if (!info.stav.empty()) {
        LogFailure("fetch of the update document", TStepResult::Failed("fetch", info.stav));
        info.stav = UserFetchFailureText(info.stav, curlCode);
    }
}

std::string StatusMessage(const THttpResult& result) {
    return "HTTP " + std::to_string(result.status) + ": " + result.statusText;
}

}  // namespace

void ReadUpdateDocument(const std::string& bytes, const std::string& versionNodeName,
                        TNovaverze& info) {
    ReadUpdateDocumentFields(bytes, versionNodeName, ConfiguredSigningKeys().Required(), info);
}

void ReadUpdateDocumentFields(const std::string& bytes, const std::string& versionNodeName,
                              bool readSignature, TNovaverze& info) {
    std::string error;
    const TXmlDocPtr doc = ParseDocument(bytes, error);
    if (doc == nullptr) {
        info.stav = error;
        return;
    }
    const xmlNode* root = xmlDocGetRootElement(doc.get());
    if (root == nullptr) {
        return;
    }
    const bool read = ReadField(*root, versionNodeName, error,
                                [&info](std::string text) { info.verze = std::move(text); }) &&
                      ReadField(*root, "popis", error,
                                [&info](std::string text) { info.popis = std::move(text); }) &&
                      ReadField(*root, "soubory", error,
                                [&info](std::string text) { info.soubory = std::move(text); }) &&
                      ReadField(*root, "dulezitost", error, [&info](const std::string& text) {
                          info.dulezitost = ReadInteger(text);
                      });
    if (!read) {
        info.stav = error;
        return;
    }
    if (readSignature) {
        ReadSignatureFields(*root, info);
    }
}

void FetchUpdateInfo(const TProgramProfile& profile, int major, TNovaverze& info) {
    FetchUpdateInfoWithin(profile, major, info, TDocumentLimits{});
}

void FetchUpdateInfoWithin(const TProgramProfile& profile, int major, TNovaverze& info,
                           const TDocumentLimits& limits) {
    const TSigningKeys& keys = ConfiguredSigningKeys();
    if (!keys.error.empty()) {
        info = TNovaverze{};
        info.stav = keys.error;
        ShowFailureInCzech(info, 0);
        return;
    }
    TDocumentRequest request;
    request.url = InfoUrl(profile, major);
    request.caFile = ConfiguredCaFile();
    request.limits = limits;
    request.readSignature = keys.Required();
    request.keys = keys.Required() ? &keys : nullptr;
    const TDocumentAnswer answer = FetchUpdateInfoFrom(request, profile, major, info);
    ShowFailureInCzech(info, answer.failureCode);
}

TDocumentAnswer FetchUpdateInfoFrom(const TDocumentRequest& documentRequest,
                                    const TProgramProfile& profile, int major, TNovaverze& info) {
    info = TNovaverze{};
    const TDocumentLimits& limits = documentRequest.limits;
    THttpRequest request;
    request.url = documentRequest.url;
    request.caFile = documentRequest.caFile;
    request.acceptAny = true;
    request.timeouts.totalSeconds = limits.totalSeconds;

    // `ansiXml` only names the text encoding of the answer's buffer; the buffer keeps the bytes
    // as received and the parser reads those bytes, so the document's own declaration or byte
    // order mark still decides how they are decoded. Nothing here depends on the flag.
    TDocumentAnswer answer;
    std::string& body = answer.body;
    bool tooLarge = false;
    const THttpResult result =
        HttpGet(request, [&body, &tooLarge, &limits](const char* data, std::size_t size) {
            // Stops the transfer at once: the body is never gathered past the limit.
            if (size > limits.maxBytes - body.size()) {
                tooLarge = true;
                return false;
            }
            body.append(data, size);
            return true;
        });
    answer.status = result.status;
    if (tooLarge && result.status < 400) {
        info.stav =
            "The update document is larger than " + std::to_string(limits.maxBytes) + " bytes";
        return answer;
    }
    if (result.Failed() && !tooLarge) {
        info.stav = result.error;
        answer.failureCode = result.failureCode;
        return answer;
    }
    if (result.status >= 400) {
        info.stav = StatusMessage(result);
        return answer;
    }
    ReadUpdateDocumentFields(body, VersionNodeName(profile), documentRequest.readSignature, info);
    if (info.stav.empty() && documentRequest.keys != nullptr) {
        info.stav = CheckUpdateSignature(*documentRequest.keys, profile, major, info);
    }
    return answer;
}

std::vector<std::string> ListedNames(const std::string& soubory) {
    // Characters, not bytes, of the UTF-8 text.
    std::size_t characters = 0;
    for (const char c : soubory) {
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
            ++characters;
        }
    }
    if (characters <= 2) {
        return {};
    }
    return SplitDelimitedList(soubory, ';');
}

std::string ListedNamesText(const std::vector<std::string>& names) {
    std::string text = JoinDelimitedList(names, ';');
    if (!text.empty() && ListedNames(text).empty()) {
        text = '"' + text + '"';
    }
    return text;
}

std::string DocumentElement(const std::string& name, const std::string& text) {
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
