/*
 * Turns the English cause of a failed fetch into the user's Czech text. The first line of the
 * cause is tried against a table of this program's own reasons; on a match the value it names is
 * cut out and handed to the row's Czech function. When no row matches, a nonzero curl code chooses
 * the text, and with code 0 the cause itself passes through. Lines after the first are kept with a
 * Czech line label, except where the curl code decides: then the whole cause is dropped.
 */
#include "failure_texts.h"

#include <curl/curl.h>

#include <array>
#include <string_view>

#include "messages.h"
#include "signed_update.h"

namespace {

// One of our own English reasons: the text before and after the value it names, and the Czech
// text for that value. A reason without a value has an empty `after` and no value is read.
struct TOwnReason {
    std::string_view before;
    std::string_view after;
    // A plain function pointer, so a row can name a one-argument text directly; it gets an empty
    // value when hasValue is false.
    std::string (*czech)(const std::string& value);
    // When false, the line only has to start with `before`; whatever follows it is ignored, and so
    // is `after`.
    bool hasValue = true;
};

// Fits a text that takes no value to the signature of the `czech` column. The text is a template
// argument, so each use is an ordinary function whose address the table can hold.
template <std::string (*Text)()>
std::string WithoutValue(const std::string&) {
    return Text();
}

// Rows are tried from the top and the first match wins. The array's size must equal the number of
// rows: a larger one leaves entries with empty texts, which match any nonempty line and then call
// a null function. The English parts must equal the wording of the code that makes the cause, or
// the row silently stops matching.
const std::array<TOwnReason, 16>& OwnReasons() {
    static const std::array<TOwnReason, 16> reasons = {{
        {"The server did not send its whole answer within ", " seconds",
         msg::WholeAnswerTooSlowReason},
        {"Redirect to a non-HTTPS address refused: ", "", msg::RedirectNotHttpsReason},
        {"The update document is larger than ", " bytes", msg::DocumentLargerThanReason},
        {"The document is too large to be parsed", "",
         WithoutValue<msg::DocumentTooLargeToParseReason>, false},
        {"The XML parser could not be created", "", WithoutValue<msg::ParserNotCreatedReason>,
         false},
        {"The document could not be parsed", "", WithoutValue<msg::DocumentNotParsedReason>, false},
        {"The document has more than ", " nodes", msg::TooManyNodesReason},
        {"An element has more than ", " attributes", msg::TooManyAttributesReason},
        {"An element declares more than ", " namespaces", msg::TooManyDeclaredNamespacesReason},
        {"More than ", " namespaces are in scope", msg::TooManyNamespacesInScopeReason},
        {"The document type declares more than ", " attributes",
         msg::TooManyDeclaredAttributesReason},
        {"Element \"", "\" does not contain a single text node", msg::ElementNotTextReason},
        // The check's own reason follows after a colon; it is for the log.
        {kNotSignedText, "", WithoutValue<msg::NotSignedReason>, false},
        {"The update document is no longer valid: it held until ", "", msg::DocumentExpiredReason},
        {kExpiredText, "", WithoutValue<msg::DocumentValidityUnreadableReason>, false},
        {"The update signing keys of this build are malformed: key ", " is not base64 of 32 bytes",
         msg::MalformedSigningKeysReason},
    }};
    return reasons;
}

// Sets `value` to what stands between the two texts. For "The document has more than 500 nodes",
// removing the prefix leaves "500 nodes" and removing " nodes" leaves "500".
bool Matches(const TOwnReason& reason, std::string_view line, std::string& value) {
    if (line.substr(0, reason.before.size()) != reason.before) {
        return false;
    }
    if (!reason.hasValue) {
        value.clear();
        return true;
    }
    line.remove_prefix(reason.before.size());
    // The length is compared first because the subtraction is unsigned: a line shorter than
    // `after` would wrap it and make substr throw.
    if (line.size() < reason.after.size() ||
        line.substr(line.size() - reason.after.size()) != reason.after) {
        return false;
    }
    value = std::string(line.substr(0, line.size() - reason.after.size()));
    // A line with nothing between the two texts is no match, so the search goes on to the next
    // row.
    return !value.empty();
}

// What follows a parse failure's first line: "Line: N" and the source excerpt.
std::string WithCzechLineLabel(std::string rest) {
    // The line break belongs to the label, so "Line: " in the middle of an excerpt line is left
    // alone. Only the first occurrence is replaced, and a rest without the label comes back
    // unchanged.
    const std::string label = "\r\nLine: ";
    const std::size_t at = rest.find(label);
    if (at != std::string::npos) {
        rest.replace(at, label.size(), "\r\n" + msg::ParseLineLabel() + ": ");
    }
    return rest;
}

}  // namespace

std::string RequestFailureText(int curlCode) {
    switch (static_cast<CURLcode>(curlCode)) {
        case CURLE_OK:
            return {};
        case CURLE_COULDNT_RESOLVE_HOST:
            return msg::NameNotResolvedReason();
        case CURLE_COULDNT_RESOLVE_PROXY:
            return msg::ProxyNotResolvedReason();
        case CURLE_COULDNT_CONNECT:
            return msg::NoConnectionReason();
        case CURLE_OPERATION_TIMEDOUT:
            return msg::TimedOutReason();
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return msg::CertificateRefusedReason();
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
            return msg::TrustedCertificatesUnreadableReason();
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_USE_SSL_FAILED:
            return msg::SecureChannelFailedReason();
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
            return msg::TransferCutReason();
        case CURLE_GOT_NOTHING:
            return msg::NoAnswerReason();
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            return msg::MalformedAnswerReason();
        case CURLE_TOO_MANY_REDIRECTS:
            return msg::TooManyRedirectsReason();
        case CURLE_UNSUPPORTED_PROTOCOL:
            return msg::NotHttpsReason();
        case CURLE_ABORTED_BY_CALLBACK:
            return msg::TransferCancelledReason();
        case CURLE_URL_MALFORMAT:
            return msg::BadAddressReason();
        case CURLE_OUT_OF_MEMORY:
            return msg::OutOfMemoryReason();
        case CURLE_BAD_CONTENT_ENCODING:
            return msg::UnknownEncodingReason();
        case CURLE_PROXY:
            return msg::ProxyRefusedReason();
        // A code without a case of its own is still reported, by its number.
        default:
            return msg::OtherRequestFailureReason(curlCode);
    }
}

std::string UserFetchFailureText(const std::string& cause, int curlCode) {
    const std::size_t lineEnd = cause.find("\r\n");
    // Without a line break `lineEnd` is npos, and the substr then takes the whole cause. The view
    // points into `cause`, so no copy is made for the comparisons.
    const std::string_view firstLine = std::string_view(cause).substr(0, lineEnd);
    std::string value;
    // The table comes before the curl code, so one of our own reasons wins even when the request
    // also ended with an error. A cause "The update document is larger than 1000 bytes" with
    // CURLE_ABORTED_BY_CALLBACK reads as the size limit, not as a cancelled transfer.
    for (const TOwnReason& reason : OwnReasons()) {
        if (Matches(reason, firstLine, value)) {
            const std::string rest = lineEnd == std::string::npos ? "" : cause.substr(lineEnd);
            return reason.czech(value) + WithCzechLineLabel(rest);
        }
    }
    if (curlCode != CURLE_OK) {
        return RequestFailureText(curlCode);
    }
    // The status line and the XML parser's own reasons.
    return lineEnd == std::string::npos
               ? cause
               : cause.substr(0, lineEnd) + WithCzechLineLabel(cause.substr(lineEnd));
}
