#pragma once

// `upload`: a tree `release` wrote sent to the server by a transfer tool the maker already uses
// (rclone or rsync), in the one order in which no user is ever offered a file that is not
// there: every file and patch first, then the documents, each one replaced whole. No Qt here.

#include <string>
#include <vector>

class THttpLibrary;
struct TPublishIo;

// With --server, what was sent is checked through `http`, as `check` does.
int Upload(THttpLibrary& http, const std::vector<std::string>& args, TPublishIo& io);
