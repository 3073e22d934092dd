#pragma once

// `check`: a live server asked what the updater would ask, for every program and major version,
// with a table of what is right and what would fail for users. No Qt here.

#include <ostream>
#include <string>
#include <vector>

struct TPublishIo;

int Check(const std::vector<std::string>& args, TPublishIo& io);
