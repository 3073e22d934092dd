#include "RecordingOpener.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "TempDir.h"

namespace fs = std::filesystem;

TScopedEnv::TScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) {
        // Copied into a string of its own, because the pointer from getenv may no longer hold once
        // the variable is changed.
        old_ = old;
    }
    Set(value);
}

TScopedEnv::~TScopedEnv() {
    // A variable that did not exist before is removed again. Nested scopes for one name have to
    // end in reverse order to restore it rightly.
    Set(old_);
}

void TScopedEnv::Set(const std::optional<std::string>& value) {
#ifdef _WIN32
    // An empty value removes the variable, from the C runtime and from the environment that
    // started programs inherit.
    _putenv_s(name_, value ? value->c_str() : "");
#else
    if (value) {
        setenv(name_, value->c_str(), 1);
    } else {
        unsetenv(name_);
    }
#endif
}

namespace {

TRecord ParseRecord(const std::string& text) {
    TRecord record;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Only the first "=" divides the line, so "arg=a=b" gives the argument "a=b". A line
        // without one becomes a key with an empty value; "end" is such a line and matches no
        // field.
        const std::size_t equals = line.find('=');
        const std::string key = line.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : line.substr(equals + 1);
        if (key == "pid") {
            // std::stoi throws when the value does not begin with a number.
            record.pid = std::stoi(value);
        } else if (key == "name") {
            record.name = value;
        } else if (key == "arg") {
            record.arguments.push_back(value);
        } else if (key == "pwd") {
            record.workDir = value;
        } else if (key == "wineprefix") {
            record.winePrefix = value;
        } else if (key == "stdin") {
            record.stdinTarget = value;
        } else if (key == "stat") {
            record.stat = value;
        } else if (key == "inherited") {
            record.inherited.push_back(value);
        }
    }
    return record;
}

}  // namespace

#ifdef _WIN32
TRecordingOpeners::TRecordingOpeners(const std::string& binDir, const std::string& recordFile)
    : bin_(binDir), record_(recordFile), recordTarget_("AKTUALIZACE_TEST_RECORD", recordFile) {}

std::string TRecordingOpeners::PathWithStandIns() const {
    const char* path = std::getenv("PATH");
    return path != nullptr ? path : "";
}

std::string RecordingProgram() {
    return ReadWholeFile(TEST_RECORDING_PROGRAM);
}
#else
TRecordingOpeners::TRecordingOpeners(const std::string& binDir, const std::string& recordFile)
    : bin_(binDir), record_(recordFile) {
    // The folder has to be there before EndWith writes the scripts into it.
    fs::create_directories(bin_);
    EndWith("exit 0");
}

// Writes both scripts anew, so the commands hold for starts after this call.
void TRecordingOpeners::EndWith(const std::string& commands) {
    WriteStandIn("wine", commands);
    WriteStandIn("xdg-open", commands);
}

std::string TRecordingOpeners::PathWithStandIns() const {
    const char* path = std::getenv("PATH");
    return bin_ + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}
#endif

bool TRecordingOpeners::Recorded() const {
    std::error_code error;
    // With the error code, a failed check counts as "not recorded" instead of throwing.
    return fs::exists(record_, error);
}

std::optional<TRecord> TRecordingOpeners::WaitForRecord() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (Recorded()) {
            // Windows may refuse the open for a moment while the record is renamed into place.
            std::string text;
            try {
                text = ReadWholeFile(record_);
            } catch (const std::runtime_error&) {
            }
            if (text.ends_with("end\n")) {
                return ParseRecord(text);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

#ifndef _WIN32
void TRecordingOpeners::WriteStandIn(const std::string& name, const std::string& ending) const {
    const std::string script = bin_ + "/" + name;
    // The record appears whole, by a rename, so a reader never sees half of it.
    WriteWholeFile(script,
                   "#!/bin/sh\n"
                   // What it was given, looked at before any redirection of its own.
                   "inherited=''\n"
                   "for fd in /proc/$$/fd/*; do\n"
                   "  inherited=\"$inherited$(readlink \"$fd\")\n\"\n"
                   "done\n"
                   "{\n"
                   "  printf '%s' \"$inherited\" | sed 's/^/inherited=/'\n"
                   "  printf 'pid=%s\\n' \"$$\"\n"
                   "  printf 'name=%s\\n' \"${0##*/}\"\n"
                   "  for argument in \"$@\"; do printf 'arg=%s\\n' \"$argument\"; done\n"
                   "  printf 'pwd=%s\\n' \"$(pwd -P)\"\n"
                   "  printf 'wineprefix=%s\\n' \"${WINEPREFIX-(unset)}\"\n"
                   "  printf 'stdin=%s\\n' \"$(readlink /proc/$$/fd/0)\"\n"
                   "  printf 'stat=%s\\n' \"$(cat /proc/$$/stat)\"\n"
                   "  printf 'end\\n'\n"
                   "} > '" +
                       record_ + ".part'\n" + "mv '" + record_ + ".part' '" + record_ + "'\n" +
                       "exec >/dev/null 2>&1\n" + ending + "\n");
    // Without the execute permission the script could not be started by name.
    fs::permissions(script, fs::perms::owner_all);
}
#endif

std::optional<TRecord> TRecordingOpeners::TakeRecord() const {
    std::optional<TRecord> record = WaitForRecord();
    std::error_code ignored;
    // Done after a timeout too; a record that is not there is no error.
    fs::remove(record_, ignored);
    return record;
}
