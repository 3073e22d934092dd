#include "document/parse_failure.h"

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

namespace {

struct TEncodingHandlerClose {
    void operator()(xmlCharEncodingHandler* handler) const { xmlCharEncCloseFunc(handler); }
};
using TEncodingHandlerPtr = std::unique_ptr<xmlCharEncodingHandler, TEncodingHandlerClose>;

using TXmlBufferPtr = std::unique_ptr<xmlBuffer, decltype(&xmlBufferFree)>;

constexpr std::size_t kExcerptCharacters = 40;
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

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

}  // namespace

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
