#include "update_info.h"

#include <utility>

#include "event_log.h"
#include "failure_texts.h"
#include "http_request.h"
#include "signed_update.h"

namespace {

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

TDocumentRequest UpdateInfoRequest(const TProgramProfile& profile, int major,
                                   const TDocumentLimits& limits) {
    TDocumentRequest request;
    request.url = InfoUrl(profile, major);
    request.caFile = ConfiguredCaFile();
    request.limits = limits;
    const TSigningKeys& keys = THttpLibrary::SigningKeys();
    if (keys.Required()) {
        request.signedFields = TSignedFields::Read;
        request.keys = &keys;
        request.documentPath = request.url.substr(UpdateServerRoot().size());
    }
    return request;
}

TDocumentAnswer FetchUpdateDocument(const TDocumentRequest& documentRequest,
                                    const TProgramProfile& profile, TNovaverze& info) {
    info = TNovaverze{};
    TDocumentAnswer answer;
    if (documentRequest.keys != nullptr && !documentRequest.keys->error.empty()) {
        info.stav = documentRequest.keys->error;
        return answer;
    }
    const TDocumentLimits& limits = documentRequest.limits;
    THttpRequest request;
    request.url = documentRequest.url;
    request.caFile = documentRequest.caFile;
    request.sendAcceptHeader = true;
    request.timeouts.totalSeconds = limits.totalSeconds;

    // `ansiXml` only names the text encoding of the answer's buffer; the buffer keeps the bytes
    // as received and the parser reads those bytes, so the document's own declaration or byte
    // order mark still decides how they are decoded. Nothing here depends on the flag.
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
        info.stav = result.failure.Reason();
        answer.failureCode = result.curlCode;
        return answer;
    }
    if (result.status >= 400) {
        info.stav = StatusMessage(result);
        return answer;
    }
    ReadUpdateDocument(body, VersionNodeName(profile), info, documentRequest.signedFields);
    if (info.stav.empty() && documentRequest.keys != nullptr) {
        const TStepResult checked = CheckUpdateSignature(
            *documentRequest.keys, documentRequest.documentPath, profile.tmpExe, info, UtcNow());
        if (!checked) {
            info.stav = checked.Reason();
        }
    }
    return answer;
}

void FetchUpdateInfo(const TProgramProfile& profile, int major, TNovaverze& info) {
    const TDocumentAnswer answer =
        FetchUpdateDocument(UpdateInfoRequest(profile, major), profile, info);
    ShowFailureInCzech(info, answer.failureCode);
}
