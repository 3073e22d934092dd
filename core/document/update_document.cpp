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
#include "document/windows_1250.h"
#include "messages.h"
#include "step_result.h"
#include "system/event_log.h"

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

// The encoding an ASCII-compatible document's XML declaration names; empty when it names none.
std::string DeclaredEncoding(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        bytes.remove_prefix(3);
    }
    if (!bytes.starts_with("<?xml")) {
        return {};
    }
    const std::string_view declaration = bytes.substr(0, bytes.find("?>"));
    const std::size_t name = declaration.find("encoding");
    const std::size_t quote =
        name == std::string_view::npos ? name : declaration.find_first_of("\"'", name);
    const std::size_t close =
        quote == std::string_view::npos ? quote : declaration.find(declaration[quote], quote + 1);
    if (close == std::string_view::npos) {
        return {};
    }
    return std::string(declaration.substr(quote + 1, close - quote - 1));
}

// The encoding the parser decoded the bytes with: the one their first bytes show (a byte order
// mark, or "<?" in UTF-16 or UCS-4), else the declared one; empty for UTF-8.
std::string EncodingOfBytes(const std::string& bytes) {
    const xmlCharEncoding detected =
        xmlDetectCharEncoding(reinterpret_cast<const unsigned char*>(bytes.data()),
                              static_cast<int>(std::min<std::size_t>(bytes.size(), 4)));
    if (detected != XML_CHAR_ENCODING_NONE && detected != XML_CHAR_ENCODING_UTF8) {
        const char* name = xmlGetCharEncodingName(detected);
        return name != nullptr ? name : "";
    }
    return DeclaredEncoding(bytes);
}

// A name the parser quotes from the document, as the user reads it.
std::string QuotedName(const std::string& name) {
    return FirstCharacters(name, kExcerptCharacters);
}

enum class TParseFault {
    Other,
    TagMismatch,
    CutShort,
    Empty,
    NoRootAtStart,
    DeclarationNotAtStart,
    ContentAfterRoot,
    CharacterNotAllowed,
    EncodingNotSupported,
    PrefixNotDeclared,
    EntityNotDeclared,
    EntityLoop,
    OutOfMemory,
    NotWellFormed,
};

// libxml2's codes of the faults a broken or cut document shows; the rest read as one general
// reason. A syntax error where the parser has read the whole document means it was cut short.
TParseFault FaultOf(const TParseState& first) {
    if (first.domain == XML_FROM_I18N) {
        return first.code == XML_I18N_CONV_FAILED ? TParseFault::CharacterNotAllowed
                                                  : TParseFault::EncodingNotSupported;
    }
    if (first.domain == XML_FROM_NAMESPACE) {
        return first.code == XML_NS_ERR_UNDEFINED_NAMESPACE ? TParseFault::PrefixNotDeclared
                                                            : TParseFault::NotWellFormed;
    }
    if (first.domain != XML_FROM_PARSER) {
        return first.code == XML_ERR_NO_MEMORY ? TParseFault::OutOfMemory : TParseFault::Other;
    }
    switch (first.code) {
        case XML_ERR_NO_MEMORY:
            return TParseFault::OutOfMemory;
        case XML_ERR_DOCUMENT_START:
        case XML_ERR_DOCUMENT_EMPTY:
            return first.atEnd ? TParseFault::Empty : TParseFault::NoRootAtStart;
        case XML_ERR_DOCUMENT_END:
        case XML_ERR_EXTRA_CONTENT:
            return TParseFault::ContentAfterRoot;
        case XML_ERR_RESERVED_XML_NAME:
            return TParseFault::DeclarationNotAtStart;
        case XML_ERR_TAG_NAME_MISMATCH:
            return TParseFault::TagMismatch;
        case XML_ERR_TAG_NOT_FINISHED:
        case XML_ERR_COMMENT_NOT_FINISHED:
        case XML_ERR_CDATA_NOT_FINISHED:
        case XML_ERR_PI_NOT_FINISHED:
        case XML_ERR_DOCTYPE_NOT_FINISHED:
        case XML_ERR_CHARREF_AT_EOF:
        case XML_ERR_ENTITYREF_AT_EOF:
        case XML_ERR_PEREF_AT_EOF:
            return TParseFault::CutShort;
        case XML_ERR_INVALID_HEX_CHARREF:
        case XML_ERR_INVALID_DEC_CHARREF:
        case XML_ERR_INVALID_CHARREF:
        case XML_ERR_INVALID_CHAR:
        case XML_ERR_INVALID_ENCODING:
            return TParseFault::CharacterNotAllowed;
        case XML_ERR_UNKNOWN_ENCODING:
        case XML_ERR_UNSUPPORTED_ENCODING:
        case XML_ERR_ENCODING_NAME:
            return TParseFault::EncodingNotSupported;
        case XML_ERR_UNDECLARED_ENTITY:
        case XML_WAR_UNDECLARED_ENTITY:
            return TParseFault::EntityNotDeclared;
        case XML_ERR_ENTITY_LOOP:
            return TParseFault::EntityLoop;
        case XML_ERR_INTERNAL_ERROR:
        case XML_ERR_USER_STOP:
            return TParseFault::Other;
        default:
            return first.atEnd ? TParseFault::CutShort : TParseFault::NotWellFormed;
    }
}

// The user's Czech reason for the parser's own error; its English goes to the log.
std::string UserReason(const TParseState& first) {
    switch (FaultOf(first)) {
        case TParseFault::TagMismatch:
            return first.firstName.empty() || first.secondName.empty()
                       ? msg::TagMismatchReason()
                       : msg::TagMismatchReason(QuotedName(first.firstName),
                                                std::to_string(first.namedLine),
                                                QuotedName(first.secondName));
        case TParseFault::CutShort:
            return msg::DocumentCutShortReason();
        case TParseFault::Empty:
            return msg::DocumentEmptyReason();
        case TParseFault::NoRootAtStart:
            return msg::NoRootElementAtStartReason();
        case TParseFault::DeclarationNotAtStart:
            return msg::DeclarationNotAtStartReason();
        case TParseFault::ContentAfterRoot:
            return msg::ContentAfterRootReason();
        case TParseFault::CharacterNotAllowed:
            return msg::CharacterNotAllowedReason();
        case TParseFault::EncodingNotSupported:
            return msg::EncodingNotSupportedReason();
        case TParseFault::PrefixNotDeclared:
            return msg::PrefixNotDeclaredReason(QuotedName(first.firstName));
        case TParseFault::EntityNotDeclared:
            return msg::EntityNotDeclaredReason(QuotedName(first.firstName));
        case TParseFault::EntityLoop:
            return msg::EntityLoopReason();
        case TParseFault::OutOfMemory:
            return msg::OutOfMemoryReason();
        case TParseFault::NotWellFormed:
            return msg::NotWellFormedReason();
        case TParseFault::Other:
            break;
    }
    return msg::DocumentNotParsedReason();
}

TStepResult ParseFailure(const TParseState& first, const std::string& bytes,
                         const std::string& encodingName) {
    if (!first.seen) {
        return TStepResult::Failed("parse", "The document could not be parsed")
            .ForUser(msg::DocumentNotParsedReason());
    }
    // Some reasons quote the source by bytes and may cut a character in two.
    const std::string reason = WithCrLfLineBreaks(ValidUtf8(first.reason));
    const std::string line = std::to_string(first.line);
    std::string where;
    const std::string excerpt = SourceLineExcerpt(DecodedSource(bytes, encodingName), first.line);
    if (!excerpt.empty()) {
        where = "\r\n" + excerpt;
    }
    return TStepResult::Failed("parse", reason + "\r\nLine: " + line + where)
        .ForUser((first.userReason.empty() ? UserReason(first) : first.userReason) + "\r\n" +
                 msg::ParseLineLabel() + ": " + line + where);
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
    if (!reason) {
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
        if (!read) {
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
    if (!read) {
        info.zaplaty.clear();
        info.podpiszaplat.clear();
    }
    return read;
}

// A build without keys holds the files to `otisky` alone, with no signature: markup in it costs
// only those checks (the list is left empty, as if it were not there), never the fetch.
void ReadHashListAlone(const xmlNode& root, TNovaverze& info) {
    const TStepResult read = ReadTextFields(root, {{"otisky", &TNovaverze::otisky}}, info);
    if (!read) {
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
    if (read) {
        read = ReadPatchFields(root, info);
    }
    if (!read) {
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
    if (!doc) {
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
    if (read) {
        read = ReadField(*root, "dulezitost",
                         [&info](const std::string& text) { info.dulezitost = ReadInteger(text); });
    }
    if (read && signedFields == TSignedFields::Read) {
        read = ReadSignedFields(*root, info);
    } else if (read) {
        // Without keys a list with markup only costs its checks or patches, never the fetch.
        ReadHashListAlone(*root, info);
        (void)ReadPatchFields(*root, info);
    }
    return read ? read : FailedRead(info, std::move(read));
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
