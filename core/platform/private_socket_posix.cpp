#include <fcntl.h>

#include "platform/private_socket.h"

int KeepSocketFromChildren(void*, curl_socket_t socket, curlsocktype) {
    const int flags = fcntl(socket, F_GETFD);
    return flags >= 0 && fcntl(socket, F_SETFD, flags | FD_CLOEXEC) == 0 ? CURL_SOCKOPT_OK
                                                                         : CURL_SOCKOPT_ERROR;
}
