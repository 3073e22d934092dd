// winsock2.h before windows.h, which would otherwise bring in the old winsock.h.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <memory>

#include "platform/private_socket.h"

int KeepSocketFromChildren(void*, curl_socket_t socket, curlsocktype) {
    return SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0)
               ? CURL_SOCKOPT_OK
               : CURL_SOCKOPT_ERROR;
}

// Connections opened ahead connect here, but under Wine every one handed to libcurl failed its
// request at once ("Couldn't connect to server"); until that is understood on Windows itself,
// none is opened: without an address PrepareConnections opens nothing and each request
// connects as usual.
constexpr bool kOpenAhead = false;

std::vector<unsigned char> PreferredTcpAddress(const std::string& host, const std::string& port) {
    if (!kOpenAhead) {
        return {};
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
        return {};
    }
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(found, &freeaddrinfo);
    const addrinfo* chosen = found;
    for (const addrinfo* next = found; next != nullptr; next = next->ai_next) {
        if (next->ai_family == AF_INET) {
            chosen = next;
            break;
        }
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(chosen->ai_addr);
    return std::vector<unsigned char>(bytes, bytes + chosen->ai_addrlen);
}

curl_socket_t StartConnecting(const std::vector<unsigned char>& address) {
    const auto* target = reinterpret_cast<const sockaddr*>(address.data());
    const SOCKET socket = WSASocketW(target->sa_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (socket == INVALID_SOCKET) {
        return CURL_SOCKET_BAD;
    }
    u_long nonBlocking = 1;
    // Winsock reports a connect under way as WSAEWOULDBLOCK where POSIX says EINPROGRESS.
    if (ioctlsocket(socket, FIONBIO, &nonBlocking) != 0 ||
        (::connect(socket, target, static_cast<int>(address.size())) != 0 &&
         WSAGetLastError() != WSAEWOULDBLOCK)) {
        closesocket(socket);
        return CURL_SOCKET_BAD;
    }
    return socket;
}

TEarlyState EarlyConnectionState(curl_socket_t socket) {
    // A connect under way is not writable yet; a failed one reports POLLERR or POLLHUP.
    WSAPOLLFD state{socket, POLLRDNORM | POLLWRNORM, 0};
    const int ready = WSAPoll(&state, 1, 0);
    if (ready == 0) {
        return TEarlyState::Connecting;
    }
    if (ready != 1 || (state.revents & (POLLRDNORM | POLLERR | POLLHUP)) != 0 ||
        (state.revents & POLLWRNORM) == 0) {
        return TEarlyState::Broken;
    }
    int error = 0;
    int size = sizeof error;
    return getsockopt(socket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) == 0 &&
                   error == 0
               ? TEarlyState::Ready
               : TEarlyState::Broken;
}

void CloseSocket(curl_socket_t socket) {
    closesocket(socket);
}

curl_socket_t NewSocket(int family, int type, int protocol) {
    return socket(family, type, protocol);
}
