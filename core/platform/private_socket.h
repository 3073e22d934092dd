#pragma once

// libcurl's sockets are inheritable by default, and a program the updater starts must not
// receive its connection to the server.

#include <curl/curl.h>

// A CURLOPT_SOCKOPTFUNCTION that marks each new socket close-on-exec (not inheritable).
int KeepSocketFromChildren(void* user, curl_socket_t socket, curlsocktype purpose);
