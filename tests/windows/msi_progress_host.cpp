// A Windows Installer host of its own: installs a package with
// MsiInstallProductW, no user interface but an external handler, and
// prints what the handler is told of the progress, one line each, as
//   start<TAB>TEXT      an action starts (INSTALLMESSAGE_ACTIONSTART)
//   data<TAB>TEXT       what the action does now (INSTALLMESSAGE_ACTIONDATA)
//   progress<TAB>TEXT   a message to the progress bar (INSTALLMESSAGE_PROGRESS)
//   result<TAB>N        what MsiInstallProductW returned
// in UTF-8. A silent msiexec shows no bar and logs no ticks; this host sees
// them as a package's user interface would.
//
//   msi_progress_host PACKAGE [PROPERTY=VALUE ...]
//
// Exit status: 0 when the installation succeeded, 1 otherwise, 2 for usage.

#include <windows.h>

#include <msi.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(LPCWSTR text) {
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
  if (bytes <= 0) return std::string();
  std::string out(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], bytes, NULL, NULL);
  out.resize(static_cast<size_t>(bytes - 1));
  // One message, one line.
  for (char &c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return out;
}

std::wstring wide(const char *text) {
  int count = MultiByteToWideChar(CP_ACP, 0, text, -1, NULL, 0);
  if (count <= 0) return std::wstring();
  std::wstring out(static_cast<size_t>(count), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text, -1, &out[0], count);
  out.resize(static_cast<size_t>(count - 1));
  return out;
}

int WINAPI onMessage(LPVOID, UINT type, LPCWSTR message) {
  const char *name = NULL;
  switch (type & 0xFF000000u) {
    case INSTALLMESSAGE_ACTIONSTART:
      name = "start";
      break;
    case INSTALLMESSAGE_ACTIONDATA:
      name = "data";
      break;
    case INSTALLMESSAGE_PROGRESS:
      name = "progress";
      break;
    default:
      return 0;
  }
  std::printf("%s\t%s\n", name, message != NULL ? utf8(message).c_str() : "");
  std::fflush(stdout);
  return 0;  // not handled: the installer goes on as it would
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: msi_progress_host PACKAGE [PROPERTY=VALUE ...]\n");
    return 2;
  }
  std::wstring properties;
  for (int index = 2; index < argc; index++) {
    // PROPERTY="VALUE", so that a value may hold spaces.
    std::wstring argument = wide(argv[index]);
    size_t equals = argument.find(L'=');
    if (equals == std::wstring::npos) {
      std::fprintf(stderr, "not PROPERTY=VALUE: %s\n", argv[index]);
      return 2;
    }
    if (!properties.empty()) properties += L' ';
    properties += argument.substr(0, equals + 1) + L'"' +
                  argument.substr(equals + 1) + L'"';
  }
  MsiSetInternalUI(INSTALLUILEVEL_NONE, NULL);
  MsiSetExternalUIW(onMessage,
                    INSTALLLOGMODE_ACTIONSTART | INSTALLLOGMODE_ACTIONDATA |
                        INSTALLLOGMODE_PROGRESS,
                    NULL);
  UINT result = MsiInstallProductW(wide(argv[1]).c_str(), properties.c_str());
  std::printf("result\t%u\n", result);
  return result == ERROR_SUCCESS ? 0 : 1;
}
