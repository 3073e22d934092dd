#pragma once

// `release`: one program's update for one major version laid out under TREE/data/<folder>/, as
// a static tree any HTTPS server can serve. No Qt here.

#include <ostream>
#include <string>
#include <vector>

struct TPublishIo;
struct TUpdateSettings;

// `settings`: the build's, whose keys a release's key is warned of not being among.
int Release(const TUpdateSettings& settings, const std::vector<std::string>& args, TPublishIo& io);
