// Any bytes as an executable file, read for its installed version.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "file_version.h"

namespace {

// One file for the whole run, unlinked as soon as it is made so that nothing is left behind; the
// reader reaches it through the process's descriptor link.
class TInputFile {
  public:
    TInputFile() {
        std::string name =
            (std::filesystem::temp_directory_path() / "pe_reader_fuzz-XXXXXX").string();
        fd_ = mkstemp(name.data());
        if (fd_ < 0 || unlink(name.c_str()) != 0) {
            Fail("cannot create the input file");
        }
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~TInputFile() { close(fd_); }
    TInputFile(const TInputFile&) = delete;
    TInputFile& operator=(const TInputFile&) = delete;

    // Writes over the old content and then cuts it to size: truncating to zero first would make
    // ext4 flush the file to disk on every input.
    const std::string& Write(const std::uint8_t* data, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t wrote = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
            if (wrote <= 0) {
                Fail("cannot write the input file");
            }
            done += static_cast<std::size_t>(wrote);
        }
        if (ftruncate(fd_, static_cast<off_t>(size)) != 0) {
            Fail("cannot cut the input file to size");
        }
        return path_;
    }

  private:
    [[noreturn]] static void Fail(const char* what) {
        std::perror(what);
        std::abort();
    }

    int fd_ = -1;
    std::string path_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static TInputFile file;
    const std::string text = GetFileVersionText(file.Write(data, size));
    // Either nothing or the four parts of a version.
    if (!text.empty() && std::count(text.begin(), text.end(), '.') != 3) {
        std::fprintf(stderr, "unexpected version text \"%s\"\n", text.c_str());
        std::abort();
    }
    return 0;
}
