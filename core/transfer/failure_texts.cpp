#include "transfer/failure_texts.h"

#include <curl/curl.h>

#include "messages.h"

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
        default:
            return msg::OtherRequestFailureReason(curlCode);
    }
}
