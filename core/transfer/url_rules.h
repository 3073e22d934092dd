#pragma once

// The rules of addresses the request layer keeps: which scheme it goes to and which connection
// an address shares. The escaping of paths and redirect targets is declared in http_request.h.
// Internal to the request layer.

#include <string>

// "host:port" of an https address, the host in lower case; empty when it cannot be read.
std::string HostPortOf(const std::string& url);

bool IsHttps(const std::string& url);
