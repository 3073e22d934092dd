// The connections of an update at the request layer, for bench/round_trips_bench.sh: the
// window's first look at the document, a pause, the click (the files' connections asked for and
// the document fetched again), the question held as long, then the files side by side.
//   round_trips_driver BASE_URL CA_FILE PAUSE_MS FILES
// Prints the wall-clock seconds of the start, of the click, of the document's arrival, of the
// answer and of the end, and how many files came with 200. While the question is held, the
// connections still being made ready are moved on every 5 ms, as the window does.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "build_settings.h"
#include "transfer/http_request.h"

namespace {

void HoldTheQuestion(THttpLibrary& http, std::chrono::milliseconds pause) {
    const auto end = std::chrono::steady_clock::now() + pause;
    do {
        DrivePreparedConnections(http);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } while (std::chrono::steady_clock::now() < end);
}

double WallSeconds() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(now).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: round_trips_driver BASE_URL CA_FILE PAUSE_MS FILES\n");
        return 2;
    }
    const std::string base = argv[1];
    const std::string caFile = argv[2];
    const auto pause = std::chrono::milliseconds(std::atoi(argv[3]));
    const int files = std::atoi(argv[4]);
    TUpdateSettings settings;
    settings.caFile = caFile;
    THttpLibrary http(settings);
    const auto request = [&](const std::string& url) { return RequestOf(http, url); };
    const TBodyWriter discard = [](const char*, std::size_t) { return true; };
    const double start = WallSeconds();
    HttpGet(http, request(base + "doc.xml"), discard);
    std::this_thread::sleep_for(pause);
    const double click = WallSeconds();
    PrepareConnections(http, base, static_cast<std::size_t>(files));
    HttpGet(http, request(base + "doc.xml"), discard);
    const double shown = WallSeconds();
    HoldTheQuestion(http, pause);
    const double answered = WallSeconds();
    std::vector<THttpJob> jobs;
    for (int index = 0; index < files; ++index) {
        jobs.push_back({request(base + "f" + std::to_string(index)), discard});
    }
    THttpRunOptions options;
    options.maxParallel = static_cast<std::size_t>(files);
    int arrived = 0;
    for (const THttpResult& result : HttpGetAll(http, jobs, options)) {
        arrived += result.status == 200 ? 1 : 0;
    }
    std::printf("%.6f %.6f %.6f %.6f %.6f %d\n", start, click, shown, answered, WallSeconds(),
                arrived);
    return arrived == files ? 0 : 1;
}
