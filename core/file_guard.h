#pragma once

// Removes a file the operation made unless the operation keeps it, on every way out. No Qt here.

#include <string>
#include <utility>

#include "file_ops.h"

class TRemoveUnlessKept {
  public:
    explicit TRemoveUnlessKept(std::string path) : path_(std::move(path)) {}
    ~TRemoveUnlessKept() {
        if (!kept_) {
            DeleteFileAt(path_);
        }
    }
    TRemoveUnlessKept(const TRemoveUnlessKept&) = delete;
    TRemoveUnlessKept& operator=(const TRemoveUnlessKept&) = delete;

    const std::string& Path() const { return path_; }
    void Keep() { kept_ = true; }

  private:
    std::string path_;
    bool kept_ = false;
};
