// winsock2.h before windows.h, which would otherwise bring in the old winsock.h.
#include <winsock2.h>

#include <windows.h>

#include "platform/private_socket.h"

int KeepSocketFromChildren(void*, curl_socket_t socket, curlsocktype) {
    return SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0)
               ? CURL_SOCKOPT_OK
               : CURL_SOCKOPT_ERROR;
}

// Connections opened ahead are not used here yet: how Winsock reports a connect still under
// way was not tried on Windows itself, and a socket handed to libcurl too early would fail a
// transfer. Without an address nothing is opened, and each request connects as usual.
std::vector<unsigned char> PreferredTcpAddress(const std::string&, const std::string&) {
    return {};
}

curl_socket_t StartConnecting(const std::vector<unsigned char>&) {
    return CURL_SOCKET_BAD;
}

bool IsConnectedAndIdle(curl_socket_t) {
    return false;
}

void CloseSocket(curl_socket_t socket) {
    closesocket(socket);
}

curl_socket_t NewSocket(int family, int type, int protocol) {
    return socket(family, type, protocol);
}
