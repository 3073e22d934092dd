#pragma once

// `release`: one program's update for one major version laid out under TREE/data/<folder>/, as
// a static tree any HTTPS server can serve. No Qt here.

#include <ostream>
#include <string>
#include <vector>

struct TPublishIo;

int Release(const std::vector<std::string>& args, TPublishIo& io);
