#include "update/update_info.h"

#include <utility>

#include "build_settings.h"
#include "messages.h"
#include "system/event_log.h"
#include "transfer/failure_texts.h"
#include "transfer/http_request.h"
#include "trust/signed_update.h"

namespace {

// The user reads the fetch's failure in Czech; its English cause goes to the system log.
void ShowFailureInCzech(TNovaverze& info, const TStepResult& failure) {
    if (!info.stav.empty()) {
        LogFailure("fetch of the update document", TStepResult::Failed("fetch", info.stav));
        // A failure without a user's text of its own still reads in Czech.
        info.stav = failure.UserText().empty() ? msg::FetchFailedReason() : failure.UserText();
    }
}

// The server's own status line is shown as it came.
TStepResult StatusFailure(const THttpResult& result) {
    const std::string line = "HTTP " + std::to_string(result.status) + ": " + result.statusText;
    return TStepResult::Failed("status", line).ForUser(line);
}

// libcurl's failures read by their code, unless the request layer wrote the user's text.
TStepResult RequestFailure(const THttpResult& result) {
    return result.Failure().UserText().empty()
               ? result.Failure().ForUser(RequestFailureText(result.CurlCode()))
               : result.Failure();
}

// The failure becomes the fetch's `stav` and the answer keeps it with the user's text.
TDocumentAnswer& Fail(TDocumentAnswer& answer, TNovaverze& info, TStepResult failure) {
    info.stav = failure.Reason();
    answer.failure = std::move(failure);
    return answer;
}

}  // namespace

TDocumentRequest UpdateInfoRequest(const THttpLibrary& http, const TProgramProfile& profile,
                                   int major, const TDocumentLimits& limits) {
    TDocumentRequest request;
    request.url = InfoUrl(profile, major);
    request.caFile = http.Settings().caFile;
    request.limits = limits;
    const TResultOf<TSigningKeys>& keys = http.Settings().signingKeys;
    if (SignatureRequired(keys)) {
        request.signedFields = TSignedFields::Read;
        request.keys = &keys;
        request.documentPath = request.url.substr(UpdateServerRoot().size());
    }
    return request;
}

TDocumentAnswer FetchUpdateDocument(THttpLibrary& http, const TDocumentRequest& documentRequest,
                                    const TProgramProfile& profile, TNovaverze& info) {
    info = TNovaverze{};
    TDocumentAnswer answer;
    if (documentRequest.keys != nullptr && documentRequest.keys->Failed()) {
        return Fail(answer, info, documentRequest.keys->Failure());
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
        HttpGet(http, request, [&body, &tooLarge, &limits](const char* data, std::size_t size) {
            // Stops the transfer at once: the body is never gathered past the limit.
            if (size > limits.maxBytes - body.size()) {
                tooLarge = true;
                return false;
            }
            body.append(data, size);
            return true;
        });
    answer.status = result.status;
    answer.contentType = result.contentType;
    if (tooLarge && result.status < 400) {
        const std::string bytes = std::to_string(limits.maxBytes);
        return Fail(answer, info,
                    TStepResult::Failed("document",
                                        "The update document is larger than " + bytes + " bytes")
                        .ForUser(msg::DocumentLargerThanReason(bytes)));
    }
    if (result.Failed() && !tooLarge) {
        return Fail(answer, info, RequestFailure(result));
    }
    if (result.status >= 400) {
        return Fail(answer, info, StatusFailure(result));
    }
    if (TStepResult read =
            ReadUpdateDocument(body, VersionNodeName(profile), info, documentRequest.signedFields);
        read.Failed()) {
        return Fail(answer, info, std::move(read));
    }
    if (documentRequest.keys != nullptr) {
        if (TStepResult checked =
                CheckUpdateSignature(documentRequest.keys->Value(), documentRequest.documentPath,
                                     profile.tmpExe, info, UtcNow());
            checked.Failed()) {
            return Fail(answer, info, std::move(checked));
        }
    }
    return answer;
}

void FetchUpdateInfo(THttpLibrary& http, const TProgramProfile& profile, int major,
                     TNovaverze& info) {
    const TDocumentAnswer answer =
        FetchUpdateDocument(http, UpdateInfoRequest(http, profile, major), profile, info);
    ShowFailureInCzech(info, answer.failure);
}

void FetchUpdateInfo(const TProgramProfile& profile, int major, TNovaverze& info) {
    THttpLibrary http(BuildSettings());
    FetchUpdateInfo(http, profile, major, info);
}
