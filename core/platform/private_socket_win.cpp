// winsock2.h before windows.h, which would otherwise bring in the old winsock.h.
#include <winsock2.h>

#include <windows.h>

#include "platform/private_socket.h"

int KeepSocketFromChildren(void*, curl_socket_t socket, curlsocktype) {
    return SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0)
               ? CURL_SOCKOPT_OK
               : CURL_SOCKOPT_ERROR;
}

// No connection is opened ahead here: under Wine every non-blocking Winsock connection handed
// to libcurl failed its request at once ("Couldn't connect to server"), and that was not yet
// understood. Without an address PrepareConnections opens nothing and each request connects
// as usual.
std::vector<unsigned char> PreferredTcpAddress(const std::string&, const std::string&) {
    return {};
}

curl_socket_t StartConnecting(const std::vector<unsigned char>&) {
    return CURL_SOCKET_BAD;
}

TEarlyState EarlyConnectionState(curl_socket_t) {
    return TEarlyState::Broken;
}

void CloseSocket(curl_socket_t socket) {
    closesocket(socket);
}

curl_socket_t NewSocket(int family, int type, int protocol) {
    return socket(family, type, protocol);
}
