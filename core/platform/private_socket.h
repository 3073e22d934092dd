#pragma once

// The updater's own sockets: libcurl's are inheritable by default, and a program the updater
// starts must not receive its connection to the server; connections may also be opened ahead
// of the requests that will use them.

#include <curl/curl.h>

#include <string>
#include <vector>

// A CURLOPT_SOCKOPTFUNCTION that marks each new socket close-on-exec (not inheritable).
int KeepSocketFromChildren(void* user, curl_socket_t socket, curlsocktype purpose);

// A TCP address of `host` and `port` as the system resolves it (a sockaddr's bytes), IPv4
// where there is one (a server on one family only is most often on that one); empty when
// there is none.
std::vector<unsigned char> PreferredTcpAddress(const std::string& host, const std::string& port);

// A TCP connection to the sockaddr in `address`, started without waiting for it (the socket is
// non-blocking and not inheritable); CURL_SOCKET_BAD when the system refuses one.
curl_socket_t StartConnecting(const std::vector<unsigned char>& address);

// How a connection opened ahead stands: connected, with no error and nothing to read (a peer
// that closed or reset it meanwhile makes it readable); its handshake still under way; or of no
// use.
enum class TEarlyState { Ready, Connecting, Broken };
TEarlyState EarlyConnectionState(curl_socket_t socket);

void CloseSocket(curl_socket_t socket);

// A socket as libcurl itself would open it.
curl_socket_t NewSocket(int family, int type, int protocol);
