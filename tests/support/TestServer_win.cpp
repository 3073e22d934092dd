// The server under Wine: Wine starts a program of this machine (python) as a plain child, but
// hands it no usable pipe and no process handle. So the server writes its lines to a file, and
// it runs while this process holds a lock on another file; Wine takes that lock on the real
// file, and drops it when the handle closes or this process dies.

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "ServerProcess.h"

namespace fs = std::filesystem;

namespace {

constexpr auto kReadyTimeout = std::chrono::seconds(20);
constexpr auto kStopTimeout = std::chrono::seconds(10);

struct THandleCloser {
    void operator()(HANDLE handle) const { CloseHandle(handle); }
};
using THandle = std::unique_ptr<void, THandleCloser>;

std::wstring Wide(const std::string& text) {
    std::wstring wide(text.size(), L'\0');
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           wide.data(), static_cast<int>(wide.size()));
    wide.resize(static_cast<std::size_t>(length));
    return wide;
}

// This machine's path of a Windows path, as Wine maps it.
std::string UnixPathOf(const std::string& windowsPath) {
    using TGetUnixName = char*(CDECL*)(const wchar_t*);
    const auto getUnixName = reinterpret_cast<TGetUnixName>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (getUnixName == nullptr) {
        throw TestServerFailure("the test server runs only under Wine");
    }
    char* unixName = getUnixName(Wide(fs::absolute(windowsPath).string()).c_str());
    if (unixName == nullptr) {
        throw TestServerFailure("no path of this machine for " + windowsPath);
    }
    std::string path(unixName);
    HeapFree(GetProcessHeap(), 0, unixName);
    return path;
}

THandle OpenShared(const std::wstring& path, DWORD access, DWORD disposition, bool inherited) {
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, inherited ? TRUE : FALSE};
    const HANDLE handle =
        CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    &attributes, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        throw TestServerFailure("cannot open a file of the server's state");
    }
    return THandle(handle);
}

std::string Quoted(const std::string& arg) {
    return "\"" + arg + "\"";
}

// The lines the server has written to its output file so far.
std::vector<std::string> LinesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        if (!in.eof()) {
            lines.push_back(line);
        }
    }
    return lines;
}

bool WaitForLines(const std::string& path, std::size_t count,
                  std::chrono::steady_clock::duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (LinesOf(path).size() < count) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

std::runtime_error TestServerFailure(const std::string& what) {
    return std::runtime_error("test server: " + what);
}

std::string ServerSidePath(const std::string& path) {
    return UnixPathOf(path);
}

struct TServerProcess::TImpl {
    std::string outputPath;
    THandle lock;

    ~TImpl() {
        if (lock) {
            lock.reset();
            // The server writes a last line once it has let go of its ports.
            WaitForLines(outputPath, 2, kStopTimeout);
        }
    }
};

TServerProcess::TServerProcess(const std::string& stateDir, int port)
    : impl_(std::make_unique<TImpl>()) {
    const std::string lockPath = stateDir + "/server.lock";
    impl_->outputPath = stateDir + "/server.out";
    THandle lock = OpenShared(Wide(lockPath), GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, false);
    OVERLAPPED whole{};
    if (!LockFileEx(lock.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                    &whole)) {
        throw TestServerFailure("another server runs in " + stateDir);
    }
    const THandle output = OpenShared(Wide(impl_->outputPath), GENERIC_WRITE, CREATE_ALWAYS, true);
    const THandle input = OpenShared(L"NUL", GENERIC_READ, OPEN_EXISTING, true);

    std::wstring commandLine =
        Wide(Quoted(TEST_PYTHON) + " " + Quoted(TEST_SERVER_SCRIPT) + " --state " +
             Quoted(UnixPathOf(stateDir)) + " --port " + std::to_string(port) +
             " --rsa --until-unlocked " + Quoted(UnixPathOf(lockPath)));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = input.get();
    startup.hStdOutput = output.get();
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION started{};
    const std::wstring program = L"Z:" + Wide(TEST_PYTHON);
    if (!CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        nullptr, &startup, &started)) {
        throw TestServerFailure(std::string("cannot start ") + TEST_PYTHON);
    }
    // Wine gives no handles for a program of this machine; close any it might give.
    if (started.hThread != nullptr) {
        CloseHandle(started.hThread);
    }
    if (started.hProcess != nullptr) {
        CloseHandle(started.hProcess);
    }
    impl_->lock = std::move(lock);
    if (!WaitForLines(impl_->outputPath, 1, kReadyTimeout)) {
        throw TestServerFailure("no ready line in time (see its error output)");
    }
    readyLine_ = LinesOf(impl_->outputPath).front();
}

TServerProcess::~TServerProcess() = default;
