// Running processes from a Toolhelp snapshot of the whole machine.

// windows.h first: the other system headers need its types.
#include <windows.h>

#include <tlhelp32.h>

#include <string>

#include "platform/windows_text.h"
#include "system/process_list.h"

bool IsProgramRunning(const TProgramProfile& profile) {
    const TUniqueHandle snapshot = OwnHandle(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) {
        return false;
    }

    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
        if (IsProgramFileName(Utf8FromWide(entry.szExeFile), profile)) {
            return true;
        }
    }
    return false;
}
