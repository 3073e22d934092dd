#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/private_socket.h"

int KeepSocketFromChildren(void*, curl_socket_t socket, curlsocktype) {
    const int flags = fcntl(socket, F_GETFD);
    return flags >= 0 && fcntl(socket, F_SETFD, flags | FD_CLOEXEC) == 0 ? CURL_SOCKOPT_OK
                                                                         : CURL_SOCKOPT_ERROR;
}

std::vector<unsigned char> PreferredTcpAddress(const std::string& host, const std::string& port) {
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
    const int socket =
        ::socket(target->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (socket < 0) {
        return CURL_SOCKET_BAD;
    }
    if (::connect(socket, target, static_cast<socklen_t>(address.size())) != 0 &&
        errno != EINPROGRESS) {
        ::close(socket);
        return CURL_SOCKET_BAD;
    }
    return socket;
}

TEarlyState EarlyConnectionState(curl_socket_t socket) {
    pollfd state{socket, POLLIN | POLLOUT, 0};
    const int ready = ::poll(&state, 1, 0);
    if (ready == 0) {
        return TEarlyState::Connecting;  // neither writable nor failed yet
    }
    if (ready != 1 || (state.revents & (POLLIN | POLLERR | POLLHUP)) != 0 ||
        (state.revents & POLLOUT) == 0) {
        return TEarlyState::Broken;
    }
    int error = 0;
    socklen_t size = sizeof error;
    return ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0
               ? TEarlyState::Ready
               : TEarlyState::Broken;
}

void CloseSocket(curl_socket_t socket) {
    ::close(socket);
}

curl_socket_t NewSocket(int family, int type, int protocol) {
    return ::socket(family, type, protocol);
}
