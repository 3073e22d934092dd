#pragma once

// A program's folder as the update tests find it, and the update the build's server offers for
// it. Contents go by labels ("old exe", "new build", "old x"), so a folder listing reads as what
// each file holds.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "PeWriter.h"
#include "RecordingOpener.h"
#include "TempDir.h"
#include "TestServer.h"

// Where the build's server gives a profile's update document, new build and extra files for a
// major version (decoded, as TTestServer::PutFile takes them).
std::string InfoPath(int profile, int major);
std::string BuildPath(int profile, int major);
std::string FilePath(int profile, int major, const std::string& name);

// The fields of an update document; a field without a value is left out.
struct TUpdateDocument {
    std::string verze;
    std::optional<std::string> soubory = "";
    std::optional<int> dulezitost = 2;
    std::string popis = "Oprava chyb";
};

std::string DocumentText(const TUpdateDocument& fields);

// A folder's files by relative name, with their contents or labels.
using TFolderFiles = std::map<std::string, std::string>;

// `files` with `changes` made; a name changed to nothing is taken out.
TFolderFiles With(TFolderFiles files, const TFolderFiles& changes);

class TProgramFolder {
  public:
    // Installed: the profile's executable at `installed` ("old exe") and x.dll ("old x").
    // Served: the new build at `latest` ("new build"; on Windows a program that runs, since
    // the update starts it there), x.dll ("new x") and y.dll ("new y"), but no document.
    TProgramFolder(TTestServer& server, TPeVersion installed = {5, 3, 12, 1},
                   TPeVersion latest = {5, 3, 13, 0}, int profile = 0);

    int Major() const { return major_; }
    std::string InfoPath() const { return ::InfoPath(profile_, major_); }
    std::string BuildPath() const { return ::BuildPath(profile_, major_); }
    std::string FilePath(const std::string& name) const {
        return ::FilePath(profile_, major_, name);
    }
    const std::string& ExecutableName() const { return exe_; }

    const std::string& Content(const std::string& label) const { return contents_.at(label); }
    // Gives `label` other bytes, in the folders made from now on and on the server.
    void SetContent(const std::string& label, const std::string& bytes);
    // Folders made from now on hold `name` with the content of `label` too.
    void Install(const std::string& name, const std::string& label);
    // The server gives `name` (an extra file) with the content of `label`.
    void Serve(const std::string& name, const std::string& label);
    void ServeDocument(const TUpdateDocument& fields) const;

    // Makes `folder` afresh with the installed files; `folder` with a final separator. First it
    // waits (up to 30 s) until no instance of the program runs: on Windows the new build an
    // earlier update of the test started runs on for a moment, and the next update would stop.
    std::string Make(const std::string& folder) const;
    // The files below `folder`, a label in place of every labelled content.
    TFolderFiles Files(const std::string& folder) const;
    // The label of `content`, if it has one.
    std::optional<std::string> LabelOf(const std::string& content) const;

  private:
    TTestServer& server_;
    int profile_;
    int major_;
    std::string exe_;
    std::map<std::string, std::string> contents_;   // label to content
    std::map<std::string, std::string> installed_;  // name to label
    std::map<std::string, std::string> served_;     // server path to label
};

// What every update test starts from: stand-ins for the openers first on PATH, no Wine prefix
// taken over from the caller, the build's server and the program folder's update on it. The
// folders themselves are the tests' to make.
class TProgramFolderTest : public testing::Test {
  protected:
    TProgramFolderTest();
    void SetUp() override;

    TTempDir dir;
    TRecordingOpeners openers;
    TScopedEnv path;
    TScopedEnv noPrefix;
    std::unique_ptr<TTestServer> server;
    std::optional<TProgramFolder> program;
    std::string infoPath;
    std::string buildPath;
};
