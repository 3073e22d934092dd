/*
 * Runs a server process for tests and exchanges everything after its start through files in one
 * state folder. The constructor clears what an earlier run left, starts the process and takes the
 * ports from its ready line. Routes are kept in a map and written out whole as routes.json at each
 * change, while requests and connections come back from logs with one JSON object per line.
 * TJsonReader turns such a line into a TJson tree, from which the small helpers fill the result
 * types. Named marker files let a test wait for a held response and release it.
 */
#include "TestServer.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "ServerProcess.h"
#include "TempDir.h"
#include "ascii.h"
#include "files/file_ops.h"

namespace fs = std::filesystem;

namespace {

// Builds the exception and leaves the throw to the caller, so the compiler sees where control
// ends.
std::runtime_error Failure(const std::string& what) {
    return TestServerFailure(what);
}

// --- JSON out: routes.json -------------------------------------------------------------------

std::string JsonString(const std::string& text) {
    // Bytes from 0x80 up pass unchanged, so UTF-8 text stays UTF-8. The loop variable is unsigned
    // because, with a signed char, those bytes would be negative and fall into the control
    // character branch.
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

// Packs three bytes into 24 bits and cuts them into four groups of six: "Man" is 0x4D616E, which
// gives 19, 22, 5 and 46, or "TWFu". A remainder is filled with zero bits and padded, so "Ma"
// gives "TWE=" and "M" gives "TQ==".
std::string Base64(const std::string& bytes) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap around for strings shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // One or two bytes may remain here; with none left, neither branch runs, and an empty input
    // gives an empty string.
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

std::string RouteJson(const TRoute& route) {
    std::ostringstream out;
    // A sequence stands for the whole route: the other fields of the outer route are not written,
    // so settings belong in its steps. Each step goes through this same function.
    if (!route.sequence.empty()) {
        out << "{\"sequence\": [";
        for (std::size_t i = 0; i < route.sequence.size(); ++i) {
            out << (i ? ", " : "") << RouteJson(route.sequence[i]);
        }
        out << "]}";
        return out.str();
    }
    out << "{\"status\": " << route.status << ", \"reason\": " << JsonString(route.reason);
    // The body travels as base64 so any bytes survive the JSON text.
    if (!route.bodyFile.empty()) {
        // A body file wins over `body`, and its path is sent instead of its bytes, so a large file
        // does not swell routes.json.
        out << ", \"body_file\": " << JsonString(ServerSidePath(route.bodyFile));
    } else {
        out << ", \"body_base64\": " << JsonString(Base64(route.body));
    }
    out << ", \"headers\": [";
    for (std::size_t i = 0; i < route.headers.size(); ++i) {
        out << (i ? ", " : "") << "[" << JsonString(route.headers[i].first) << ", "
            << JsonString(route.headers[i].second) << "]";
    }
    out << "], \"send_content_length\": " << (route.sendContentLength ? "true" : "false")
        << ", \"announced_length\": " << route.announcedLength
        << ", \"stall_before_headers\": " << route.stallBeforeHeadersSeconds
        << ", \"stall_after_bytes\": " << route.stallAfterBytes
        << ", \"stall_seconds\": " << route.stallSeconds
        << ", \"drop_after_bytes\": " << route.dropAfterBytes
        << ", \"generated_length\": " << route.generatedLength
        << ", \"endless\": " << (route.endless ? "true" : "false")
        << ", \"chunked\": " << (route.chunked ? "true" : "false")
        << ", \"trickle_rate\": " << route.trickleBytesPerSecond
        << ", \"hold_after_bytes\": " << route.holdAfterBytes
        << ", \"hold_name\": " << JsonString(route.holdName)
        << ", \"hold_before_head\": " << (route.holdBeforeHead ? "true" : "false")
        << ", \"close_after\": " << (route.closeAfter ? "true" : "false")
        << ", \"drop_next_request\": " << (route.dropNextRequest ? "true" : "false")
        << ", \"ranges\": " << (route.ranges ? "true" : "false")
        << ", \"range_shift\": " << route.rangeShift
        << ", \"ignore_if_range\": " << (route.ignoreIfRange ? "true" : "false");
    // The key is left out when no value is set, unlike the settings above, which are written even
    // at their defaults.
    if (!route.transferEncoding.empty()) {
        out << ", \"transfer_encoding\": " << JsonString(route.transferEncoding);
    }
    out << "}";
    return out.str();
}

// --- JSON in: the ready line and requests.jsonl ----------------------------------------------

struct TJson {
    // Tells which of the fields below holds the value. A Bool has none of its own and is kept in
    // `number` as 1 or 0.
    enum class Kind { Null, Bool, Number, String, Array, Object } kind = Kind::Null;
    double number = 0;
    std::string text;
    std::vector<TJson> items;
    // A list rather than a map, so the order of the text and repeated keys are kept; Member()
    // returns the first match.
    std::vector<std::pair<std::string, TJson>> members;

    // The pointer leads into this object and is valid only as long as the object lives unchanged.
    // Null means that the key is absent, which differs from a member whose kind is Null.
    const TJson* Member(const std::string& name) const {
        for (const auto& [key, value] : members) {
            if (key == name) {
                return &value;
            }
        }
        return nullptr;
    }
};

// A recursive descent reader: ReadValue chooses by the first character and calls itself for nested
// values, with pos_ as the one shared position. Each method leaves pos_ just behind what it has
// read. Malformed text ends in an exception that quotes the input.
class TJsonReader {
  public:
    // Keeps a reference, not a copy, so the text must outlive the reader.
    explicit TJsonReader(const std::string& text) : text_(text) {}

    TJson ReadDocument() {
        TJson value = ReadValue();
        SkipBlanks();
        // Blanks may follow the value but nothing else, so two objects run together on one line
        // are refused instead of the second being lost.
        if (pos_ != text_.size()) {
            throw Failure("trailing text in JSON: " + text_);
        }
        return value;
    }

  private:
    void SkipBlanks() {
        while (pos_ < text_.size() && IsAsciiSpace(text_[pos_])) {
            ++pos_;
        }
    }

    // Skips no blanks, because ReadString takes its characters from here and blanks inside a
    // string count.
    char Next() {
        if (pos_ >= text_.size()) {
            throw Failure("JSON ends early: " + text_);
        }
        return text_[pos_++];
    }

    void Expect(char c) {
        SkipBlanks();
        if (Next() != c) {
            throw Failure(std::string("JSON: expected '") + c + "' in " + text_);
        }
    }

    // Unlike Expect, a different character or the end of the text is no error here. Blanks are
    // skipped even when the answer is false.
    bool TryConsume(char c) {
        SkipBlanks();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    TJson ReadValue() {
        SkipBlanks();
        TJson value;
        if (pos_ >= text_.size()) {
            throw Failure("JSON ends early: " + text_);
        }
        const char c = text_[pos_];
        if (c == '"') {
            value.kind = TJson::Kind::String;
            value.text = ReadString();
        } else if (c == '[') {
            value.kind = TJson::Kind::Array;
            ++pos_;
            // The empty array is tested first because ReadValue would fail on "]". For the same
            // reason "[1,]" is refused: after the comma, ReadLiteral finds an empty word.
            if (!TryConsume(']')) {
                do {
                    value.items.push_back(ReadValue());
                } while (TryConsume(','));
                Expect(']');
            }
        } else if (c == '{') {
            value.kind = TJson::Kind::Object;
            ++pos_;
            if (!TryConsume('}')) {
                do {
                    // ReadString wants its quote at once, so blanks before a key, as in {"a": 1,
                    // "b": 2}, must be skipped first.
                    SkipBlanks();
                    std::string key = ReadString();
                    Expect(':');
                    value.members.emplace_back(std::move(key), ReadValue());
                } while (TryConsume(','));
                Expect('}');
            }
        } else {
            ReadLiteral(value);
        }
        return value;
    }

    // Takes everything up to a comma, a closing bracket or a blank: in "12}" the word is "12" and
    // the brace is left for the caller's Expect.
    void ReadLiteral(TJson& value) {
        const std::size_t start = pos_;
        while (pos_ < text_.size() &&
               std::string(",]} \t\r\n").find(text_[pos_]) == std::string::npos) {
            ++pos_;
        }
        const std::string word = text_.substr(start, pos_ - start);
        if (word == "null") {
            value.kind = TJson::Kind::Null;
        } else if (word == "true" || word == "false") {
            value.kind = TJson::Kind::Bool;
            value.number = word == "true";
        } else {
            value.kind = TJson::Kind::Number;
            // from_chars reads "1.5" whatever decimal mark the C locale has.
            const char* end = word.data() + word.size();
            const auto [stop, error] = std::from_chars(word.data(), end, value.number);
            // Reading must stop exactly at the word's end; "12x" parses as 12 but stops early and
            // is refused.
            if (word.empty() || error != std::errc() || stop != end) {
                throw Failure("JSON: bad literal '" + word + "' in " + text_);
            }
        }
    }

    // Expects pos_ on the opening quote and leaves it behind the closing one. Text that ends
    // inside the string makes Next() throw, so the loop cannot run past the end.
    std::string ReadString() {
        if (Next() != '"') {
            throw Failure("JSON: expected a string in " + text_);
        }
        std::string out;
        for (;;) {
            const char c = Next();
            if (c == '"') {
                return out;
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            const char e = Next();
            switch (e) {
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u':
                    AppendUtf8(out, ReadCodePoint());
                    break;
                default:
                    // An escaped quote, backslash or slash stands for itself.
                    out += e;
                    break;
            }
        }
    }

    unsigned ReadHex4() {
        // Without this check substr would quietly return fewer than four digits at the end of the
        // text, and pos_ would then move past it.
        if (pos_ + 4 > text_.size()) {
            throw Failure("JSON: short \\u escape in " + text_);
        }
        const unsigned value = std::stoul(text_.substr(pos_, 4), nullptr, 16);
        pos_ += 4;
        return value;
    }

    unsigned ReadCodePoint() {
        unsigned code = ReadHex4();
        if (code >= 0xD800 && code < 0xDC00 && text_.compare(pos_, 2, "\\u") == 0) {
            pos_ += 2;
            const unsigned low = ReadHex4();
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        return code;
    }

    // The lead byte tells the length, and each further byte carries six bits behind 0x80: U+00E9
    // becomes C3 A9, and U+1F600 becomes F0 9F 98 80.
    static void AppendUtf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    const std::string& text_;
    std::size_t pos_ = 0;
};

// A missing port throws, since a test could not reach the server without it; StringMember below
// answers a missing text with an empty string instead.
int PortMember(const TJson& ready, const std::string& name) {
    const TJson* value = ready.Member(name);
    if (value == nullptr || value->kind != TJson::Kind::Number) {
        throw Failure("ready line lacks " + name);
    }
    return static_cast<int>(value->number);
}

std::string StringMember(const TJson& object, const std::string& name) {
    const TJson* value = object.Member(name);
    return value != nullptr && value->kind == TJson::Kind::String ? value->text : std::string();
}

// Members that are missing or of the wrong kind leave the field as TLoggedRequest initialises it
// or, for texts, empty; a sparse log entry does not fail the test by itself.
TLoggedRequest ToLoggedRequest(const TJson& entry) {
    TLoggedRequest request;
    request.method = StringMember(entry, "method");
    request.rawPath = StringMember(entry, "path");
    if (const TJson* port = entry.Member("client_port");
        port != nullptr && port->kind == TJson::Kind::Number) {
        request.clientPort = static_cast<int>(port->number);
    }
    if (const TJson* time = entry.Member("time");
        time != nullptr && time->kind == TJson::Kind::Number) {
        request.seconds = time->number;
    }
    if (const TJson* headers = entry.Member("headers")) {
        // Headers are logged as an array of [name, value] pairs, not as an object, so their order
        // and repeated names survive.
        for (const TJson& pair : headers->items) {
            if (pair.items.size() == 2) {
                request.headers.emplace_back(pair.items[0].text, pair.items[1].text);
            }
        }
    }
    return request;
}

void WriteFileAtomically(const std::string& path, const std::string& content) {
    // The temporary file lies beside its target, so the rename stays within one file system and
    // replaces the old file in one step.
    const std::string temporary = path + ".tmp";
    WriteWholeFile(temporary, content);
    fs::rename(temporary, path);
}

int PortOfHost(const std::string& host) {
    // The last colon is taken, so colons within the host do no harm: "localhost:8443" and
    // "[::1]:8443" both give 8443.
    const std::size_t colon = host.rfind(':');
    if (colon == std::string::npos) {
        throw Failure("the build's server host has no port: " + host);
    }
    return std::stoi(host.substr(colon + 1));
}

}  // namespace

// Returns the first header of that name. An empty optional means that the header was not sent,
// while a header sent without a value gives an empty string.
std::optional<std::string> TLoggedRequest::Header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (EqualsIgnoringAsciiCase(key, name)) {
            return value;
        }
    }
    return std::nullopt;
}

// The folder is made absolute, so the paths built from it stay valid if the working directory
// changes. All clearing comes before the process starts, so the server cannot pick up old routes
// or files.
TTestServer::TTestServer(const std::string& stateDir, int port)
    : stateDir_(fs::absolute(stateDir).string()) {
    // A fresh start: nothing served or scripted from an earlier run in the same folder.
    fs::create_directories(stateDir_);
    std::error_code ignored;
    fs::remove(stateDir_ + "/routes.json", ignored);
    fs::remove_all(RootDir(), ignored);
    fs::create_directories(RootDir());
    for (const auto& entry : fs::directory_iterator(stateDir_)) {
        const std::string name = entry.path().filename().string();
        // A leftover held- file would make WaitUntilHeld return before anything is held in this
        // run. rfind with position 0 tests for the prefix alone.
        if (name.rfind("held-", 0) == 0 || name.rfind("release-", 0) == 0) {
            fs::remove(entry.path(), ignored);
        }
    }

    // The ports are known only once the process has given its ready line. If reading that line
    // throws, process_ is already a complete member and is destroyed with the others.
    process_ = std::make_unique<TServerProcess>(stateDir_, port);
    ReadReadyLine(process_->ReadyLine());
}

std::unique_ptr<TTestServer> TTestServer::StartForBuild() {
    const fs::path caFile = TEST_BUILD_SERVER_CA_FILE;
    // CaFile() always names ca.pem in the state folder, so the build's CA file must have that name
    // for its parent folder to serve as the state folder.
    if (caFile.empty() || caFile.filename() != "ca.pem") {
        throw Failure("the build's CA file must be a ca.pem the server makes: " + caFile.string());
    }
    // The port comes from the build's host setting, because code built with that setting will look
    // for the server there.
    return std::make_unique<TTestServer>(caFile.parent_path().string(),
                                         PortOfHost(TEST_BUILD_SERVER_HOST));
}

// Defined here, where ServerProcess.h is included, because the unique_ptr needs the complete
// TServerProcess to destroy it.
TTestServer::~TTestServer() = default;

void TTestServer::ReadReadyLine(const std::string& line) {
    const TJson readyLine = TJsonReader(line).ReadDocument();
    port_ = PortMember(readyLine, "port");
    wrongHostPort_ = PortMember(readyLine, "wrong_host_port");
    unknownCaPort_ = PortMember(readyLine, "unknown_ca_port");
    plainPort_ = PortMember(readyLine, "plain_port");
}

std::string TTestServer::CaFile() const {
    return stateDir_ + "/ca.pem";
}

std::string TTestServer::UnknownCaFile() const {
    return stateDir_ + "/unknown-ca.pem";
}

// The path is appended as it is, so it must begin with "/".
std::string TTestServer::Url(const std::string& path) const {
    return "https://" + std::string(kTestServerHostName) + ":" + std::to_string(port_) + path;
}

std::string TTestServer::RootDir() const {
    return stateDir_ + "/root";
}

void TTestServer::PutFile(const std::string& urlPath, const std::string& content) const {
    // relative_path() drops the leading "/": joining an absolute path would replace the root
    // folder instead of extending it. "/a/b.zip" ends up as root/a/b.zip in the state folder.
    const fs::path file = PathFromUtf8(RootDir()) / PathFromUtf8(urlPath).relative_path();
    fs::create_directories(file.parent_path());
    WriteWholeFile(Utf8FromPath(file), content);
}

// Replaces an earlier route for the same path and keeps the others. The file is in place when the
// call returns, so a request sent afterwards meets the new route.
void TTestServer::SetRoute(const std::string& path, const TRoute& route) {
    routes_[path] = route;
    WriteRoutes();
}

void TTestServer::ClearRoutes() {
    routes_.clear();
    WriteRoutes();
}

void TTestServer::WriteRoutes() const {
    std::string json = "{";
    // The first entry has no comma before it. With no routes at all the text is an empty object,
    // which is still valid JSON.
    bool first = true;
    for (const auto& [path, route] : routes_) {
        json += (first ? "\n" : ",\n") + JsonString(path) + ": " + RouteJson(route);
        first = false;
    }
    json += "\n}\n";
    // The server reads the file on every request; a rename never shows it half written.
    WriteFileAtomically(stateDir_ + "/routes.json", json);
}

// Polls for the marker file and leaves it in place, so a later wait for the same name may find it
// at once; separate holds are best given separate names. Fractions of a second count down to the
// millisecond: 1.5 waits 1500 ms.
bool TTestServer::WaitUntilHeld(const std::string& name, double seconds) const {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
    while (!fs::exists(stateDir_ + "/held-" + name)) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void TTestServer::Release(const std::string& name) const {
    // The file's name carries the message, so its content is empty.
    WriteWholeFile(stateDir_ + "/release-" + name, "");
}

// Each call puts a newly written file in place, whose newer time also covers connections that went
// idle since the last call.
void TTestServer::ForgetIdleConnections(TForgetting how) const {
    // The server compares the file's time with when each connection began to idle.
    WriteFileAtomically(stateDir_ + "/forget-idle", how == TForgetting::Reset ? "reset" : "silent");
}

// Reads the whole log anew at each call, so the result is a snapshot in the order of logging. A
// log that does not exist gives an empty list.
std::vector<TLoggedRequest> TTestServer::Requests() const {
    std::ifstream log(stateDir_ + "/requests.jsonl", std::ios::binary);
    std::vector<TLoggedRequest> requests;
    std::string line;
    // getline sets eof only when it meets the end before a newline, which is how a finished last
    // line is told from one still being written.
    while (std::getline(log, line)) {
        // A line without its newline is a request still being logged.
        if (!line.empty() && !log.eof()) {
            requests.push_back(ToLoggedRequest(TJsonReader(line).ReadDocument()));
        }
    }
    return requests;
}

std::vector<std::string> TTestServer::RequestedPaths() const {
    std::vector<std::string> paths;
    for (const TLoggedRequest& request : Requests()) {
        // HEAD requests are left out, so a test that counts them must use Requests().
        if (request.method != "HEAD") {
            paths.push_back(request.rawPath);
        }
    }
    return paths;
}

// Empties both logs, so Requests(), Connections() and the methods built on them start over
// together.
void TTestServer::ClearRequests() {
    WriteWholeFile(stateDir_ + "/requests.jsonl", "");
    WriteWholeFile(stateDir_ + "/connections.jsonl", "");
}

std::vector<TConnectionEvent> TTestServer::Connections() const {
    std::ifstream log(stateDir_ + "/connections.jsonl", std::ios::binary);
    std::vector<TConnectionEvent> events;
    std::string line;
    while (std::getline(log, line)) {
        if (line.empty() || log.eof()) {
            continue;
        }
        const TJson entry = TJsonReader(line).ReadDocument();
        TConnectionEvent event;
        const std::string kind =
            entry.Member("event") != nullptr ? entry.Member("event")->text : "";
        // An event that is neither an accept nor an open leaves both flags false, and
        // WaitUntilClosedSinceClear takes it as a close.
        event.accepted = kind == "accept";
        event.opened = kind == "open";
        event.clientPort = entry.Member("client_port") != nullptr
                               ? static_cast<int>(entry.Member("client_port")->number)
                               : 0;
        event.openAfter =
            entry.Member("open") != nullptr ? static_cast<int>(entry.Member("open")->number) : 0;
        // The kind is checked as well because `number` also holds ordinary numbers; only a JSON
        // true counts as broken.
        event.broken = entry.Member("broken") != nullptr &&
                       entry.Member("broken")->kind == TJson::Kind::Bool &&
                       entry.Member("broken")->number != 0;
        events.push_back(event);
    }
    return events;
}

bool TTestServer::WaitUntilClosedSinceClear(double seconds) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        // Built anew from the log in each round: open 5001, open 5002 and close 5001 leave 5002.
        // Since a close takes its port out, a port used again later counts as a new connection.
        std::set<int> open;
        for (const TConnectionEvent& event : Connections()) {
            if (event.opened) {
                open.insert(event.clientPort);
            } else if (!event.accepted) {
                // A close whose open was logged before the last clear finds nothing to erase and
                // does no harm.
                open.erase(event.clientPort);
            }
        }
        // Also true when nothing was opened since the clear, so a test that expects a connection
        // must make sure of it first.
        if (open.empty()) {
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int TTestServer::MostConnectionsAtOnce() const {
    int most = 0;
    for (const TConnectionEvent& event : Connections()) {
        // Takes the count that the log gives with each event instead of working it out from opens
        // and closes; without events the result is 0.
        most = std::max(most, event.openAfter);
    }
    return most;
}
