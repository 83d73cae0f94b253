// Sparse files for the tests: the file is marked sparse before it is extended, so that the
// bytes skipped over are a hole, not zeros written to the disk.
#include <windows.h>
#include <winioctl.h>

#include "support/sparse_file.h"

namespace gopscan::testing {

namespace {

bool write_all(HANDLE file, const std::vector<uint8_t>& bytes) {
    DWORD written = 0;
    return bytes.empty() ||
           (WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
            written == bytes.size());
}

}  // namespace

bool write_sparse(const std::filesystem::path& file, const std::vector<uint8_t>& head,
                  int64_t zeros, const std::vector<uint8_t>& tail) {
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    DWORD returned = 0;
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(head.size()) + zeros;
    FILE_STANDARD_INFO info{};
    const bool written =
        DeviceIoControl(handle, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr) &&
        write_all(handle, head) && SetFilePointerEx(handle, end, nullptr, FILE_BEGIN) &&
        SetEndOfFile(handle) && write_all(handle, tail) &&
        GetFileInformationByHandleEx(handle, FileStandardInfo, &info, sizeof info);
    CloseHandle(handle);
    return written && info.AllocationSize.QuadPart < zeros / 2;
}

}  // namespace gopscan::testing
