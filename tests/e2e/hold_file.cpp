// A stand-in for another Windows program that has a file open, for the end-to-end tests under
// Wine: opens the file named on the command line, prints "ready" and keeps the handle until its
// standard input closes; then prints what it reads through the handle and exits.
//
//   hold_file [--no-share-delete] PATH
//
// By default the file is shared for reading, writing and deletion, as most programs that keep
// a file open do; --no-share-delete leaves deletion out, so the file can be neither renamed
// nor deleted while it is held.

#include <windows.h>
// CommandLineToArgvW needs the declarations of <windows.h>.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  int i = 1;
  if (argv != nullptr && i < argc && std::wcscmp(argv[i], L"--no-share-delete") == 0) {
    share &= ~static_cast<DWORD>(FILE_SHARE_DELETE);
    ++i;
  }
  if (argv == nullptr || argc != i + 1) {
    std::fputs("usage: hold_file [--no-share-delete] PATH\n", stderr);
    return 2;
  }
  const HANDLE h = CreateFileW(argv[i], GENERIC_READ, share, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    std::fprintf(stderr, "CreateFileW failed: error %lu\n", GetLastError());
    return 1;
  }
  // The file's bytes go out unchanged, without line ends turned into CR LF.
  _setmode(_fileno(stdout), _O_BINARY);
  std::fputs("ready\n", stdout);
  std::fflush(stdout);
  while (std::getchar() != EOF) {
  }
  char buffer[4096];
  DWORD got = 0;
  if (SetFilePointer(h, 0, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
      ReadFile(h, buffer, sizeof buffer, &got, nullptr) != 0) {
    std::fwrite(buffer, 1, got, stdout);
  }
  CloseHandle(h);
  return 0;
}
