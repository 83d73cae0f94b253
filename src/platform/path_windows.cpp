// Path rules and whole-file replacement on Windows.
#include <windows.h>

#include <cerrno>
#include <string>

#include "platform/path.h"

namespace gopscan {

// Steps through paths by the characters of the ANSI code page and replaces whole files. The
// caller's bytes pass through a sink into a temporary file beside the target, which is closed and
// then moved over it. When filling, closing or moving fails, the temporary is deleted.
const char* next_character(const char* p) { return CharNextA(p); }

namespace {

using step = replace_failure::step;
using node = replace_failure::node;

// The errno value nearest to a Windows error code, so that both systems report causes alike.
int errno_of(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
            return ENOENT;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return EACCES;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_FILENAME_EXCED_RANGE:
            return ENAMETOOLONG;
        case ERROR_WRITE_PROTECT:
            return EROFS;
        case ERROR_INVALID_NAME:
            return EINVAL;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        default:
            return EIO;
    }
}

bool fail(replace_failure& failure, step failed, DWORD error) {
    failure.failed = failed;
    failure.error = error == 0 ? 0 : errno_of(error);
    return false;
}

class handle_sink final : public byte_sink {
   public:
    explicit handle_sink(HANDLE file) : file_(file) {}
    bool write(std::span<const uint8_t> bytes) override {
        while (!bytes.empty()) {
            DWORD chunk = bytes.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(bytes.size());
            DWORD written = 0;
            if (!WriteFile(file_, bytes.data(), chunk, &written, nullptr) || written != chunk) {
                error_ = GetLastError();
                if (error_ == 0) error_ = ERROR_DISK_FULL;
                return false;
            }
            bytes = bytes.subspan(written);
        }
        return true;
    }
    DWORD error() const { return error_; }

   private:
    HANDLE file_;
    DWORD error_ = 0;
};

// True when the target is missing or a writable file on a disk. A reparse point (a symbolic
// link or a junction) is refused whatever it points to, as are directories and devices.
bool target_may_be_replaced(const std::string& target, replace_failure& failure) {
    const DWORD attributes = GetFileAttributesA(target.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
               fail(failure, step::target, error);
    }
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        failure.found = node::symbolic_link;
        return fail(failure, step::not_a_file, 0);
    }
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
        failure.found = node::directory;
        return fail(failure, step::not_a_file, 0);
    }
    if (attributes & FILE_ATTRIBUTE_READONLY)
        return fail(failure, step::target, ERROR_ACCESS_DENIED);
    HANDLE existing =
        CreateFileA(target.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (existing == INVALID_HANDLE_VALUE) return true;  // the rename says why, if it fails
    const DWORD type = GetFileType(existing);
    CloseHandle(existing);
    if (type == FILE_TYPE_DISK) return true;
    failure.found = type == FILE_TYPE_CHAR   ? node::character_device
                    : type == FILE_TYPE_PIPE ? node::fifo
                                             : node::other;
    return fail(failure, step::not_a_file, 0);
}

// The directory part of the target with its separator or drive colon ("" for a bare name).
std::string directory_of(const std::string& target) {
    size_t end = 0;
    for (const char* p = target.c_str(); *p != '\0'; p = CharNextA(p)) {
        if (*p == '\\' || *p == '/' || *p == ':') end = static_cast<size_t>(p - target.c_str()) + 1;
    }
    return target.substr(0, end);
}

// Removes the files killed writers left in the directory: a live writer holds its file open
// without sharing from making it until it is closed just before the rename, so deleting it
// fails, and the age test covers the moment between the close and the rename.
void remove_stale_replacements(const std::string& directory) {
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((directory + replacement_prefix + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    FILETIME now_time;
    GetSystemTimeAsFileTime(&now_time);
    const auto ticks = [](const FILETIME& t) {
        return (int64_t{t.dwHighDateTime} << 32) | t.dwLowDateTime;  // 100 ns units
    };
    const int64_t now = ticks(now_time);
    do {
        if (found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
            continue;
        if (!is_replacement_name(found.cFileName)) continue;
        if (now - ticks(found.ftLastWriteTime) <= stale_replacement_seconds * 10000000) continue;
        DeleteFileA((directory + found.cFileName).c_str());
    } while (FindNextFileA(search, &found));
    FindClose(search);
}

// Makes a new file of one of the writer's names in the directory, held without sharing.
HANDLE create_replacement(const std::string& directory, std::string& name) {
    static const char letters[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    static LONG counter = 0;
    uint64_t seed = (uint64_t{GetCurrentProcessId()} << 32) ^ GetTickCount() ^
                    (static_cast<uint64_t>(InterlockedIncrement(&counter)) * 0x9E3779B97F4A7C15u);
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = directory + replacement_prefix;
        uint64_t v = seed;
        for (int i = 0; i < 6; ++i, v /= 62) name += letters[v % 62];
        HANDLE file = CreateFileA(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return file;
        seed = seed * 6364136223846793005u + 1442695040888963407u;
    }
    return INVALID_HANDLE_VALUE;
}

}  // namespace

bool replace_file_with(const std::string& target, const std::function<bool(byte_sink&)>& fill,
                       replace_failure& failure) {
    failure = {};
    if (!target_may_be_replaced(target, failure)) return false;
    const std::string directory = directory_of(target);
    remove_stale_replacements(directory);

    std::string temporary;
    HANDLE file = create_replacement(directory, temporary);
    if (file == INVALID_HANDLE_VALUE) return fail(failure, step::create, GetLastError());
    handle_sink sink(file);
    bool written = false;
    if (!fill(sink)) {
        fail(failure, sink.error() != 0 ? step::write : step::content, sink.error());
    } else if (!FlushFileBuffers(file)) {
        fail(failure, step::write, GetLastError());
    } else {
        written = true;
    }
    if (!CloseHandle(file) && written) written = fail(failure, step::write, GetLastError());
    // Looked at again just before the rename: whatever came to the target meanwhile is not
    // replaced either. The system can't be asked to sync the directory; the write-through
    // rename is what it offers.
    if (written && target_may_be_replaced(target, failure)) {
        if (MoveFileExA(temporary.c_str(), target.c_str(),
                        MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            return true;
        }
        fail(failure, step::rename, GetLastError());
    }
    DeleteFileA(temporary.c_str());
    return false;
}

}  // namespace gopscan
