// Directory listing for std::filesystem on Windows. libstdc++ reads directories through the C
// library's _wopendir/_wreaddir/_wclosedir, whose MinGW versions keep the search path in a
// MAX_PATH buffer: every directory iterator (the walk of an extracted package, emptiness checks,
// remove_all) failed on paths beyond 260 characters. The definitions here replace the library's
// at link time and list through FindFirstFileExW with the "\\?\" form, so depth is no limit.
// libstdc++ treats _WDIR as opaque and reads only d_name of the entry.

#include <windows.h>
// The header below needs the declarations of <windows.h>.
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cwchar>
#include <iterator>
#include <new>
#include <string>

#include "platform/windows_internal.h"

namespace {

struct WideDir {
  HANDLE find = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW data{};
  bool have_data = false;  // `data` holds an entry not yet handed out
  _wdirent entry{};
};

int errno_for(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
      return EACCES;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    default:
      return EIO;
  }
}

}  // namespace

extern "C" _WDIR* _wopendir(const wchar_t* name) {
  if (name == nullptr || *name == L'\0') {
    errno = ENOENT;
    return nullptr;
  }
  std::wstring dir(name);
  const std::wstring dir_api = zelkor::platform::api_path(dir);
  const DWORD attributes = GetFileAttributesW(dir_api.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    errno = errno_for(GetLastError());
    return nullptr;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    errno = ENOTDIR;
    return nullptr;
  }
  if (dir.back() != L'\\' && dir.back() != L'/' && dir.back() != L':') dir += L'\\';
  dir += L'*';
  auto* d = new (std::nothrow) WideDir;
  if (d == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  d->find = FindFirstFileExW(zelkor::platform::api_path(dir).c_str(), FindExInfoBasic, &d->data,
                             FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (d->find != INVALID_HANDLE_VALUE) {
    d->have_data = true;
  } else if (const DWORD error = GetLastError(); error != ERROR_FILE_NOT_FOUND) {
    // ERROR_FILE_NOT_FOUND: a directory with no entries at all (a drive's root can be one).
    delete d;
    errno = errno_for(error);
    return nullptr;
  }
  return reinterpret_cast<_WDIR*>(d);
}

extern "C" _wdirent* _wreaddir(_WDIR* handle) {
  auto* d = reinterpret_cast<WideDir*>(handle);
  if (d == nullptr) {
    errno = EBADF;
    return nullptr;
  }
  if (!d->have_data) {
    if (d->find == INVALID_HANDLE_VALUE) return nullptr;
    if (FindNextFileW(d->find, &d->data) == 0) {
      const DWORD error = GetLastError();
      // The end of the listing is no error: errno stays as the caller set it.
      if (error != ERROR_NO_MORE_FILES) errno = errno_for(error);
      return nullptr;
    }
  }
  d->have_data = false;
  const std::size_t n = std::min(std::wcslen(d->data.cFileName), std::size(d->entry.d_name) - 1);
  std::wmemcpy(d->entry.d_name, d->data.cFileName, n);
  d->entry.d_name[n] = L'\0';
  d->entry.d_namlen = static_cast<unsigned short>(n);
  return &d->entry;
}

extern "C" int _wclosedir(_WDIR* handle) {
  auto* d = reinterpret_cast<WideDir*>(handle);
  if (d == nullptr) {
    errno = EBADF;
    return -1;
  }
  if (d->find != INVALID_HANDLE_VALUE) FindClose(d->find);
  delete d;
  return 0;
}
