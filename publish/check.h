#pragma once

// `check`: a live server asked what the updater would ask, for every program and major version,
// with a table of what is right and what would fail for users. No Qt here.

#include <ostream>
#include <string>
#include <vector>

class THttpLibrary;
struct TPublishIo;

// Asks through `http`; without --keys and --ca it checks for the updater built with its settings.
int Check(THttpLibrary& http, const std::vector<std::string>& args, TPublishIo& io);
