#include "platform/fs.h"

#include <windows.h>
// sddl.h needs windows.h first.
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <vector>

namespace platform {
namespace {

// Full access for the user who runs the process and nobody else, not inherited from the
// folder. When the system cannot build it, the file gets the folder's default security.
class OwnerOnly {
 public:
  OwnerOnly() {
    std::string sid = UserSid();
    if (sid.empty()) return;
    std::string definition = "D:P(A;;FA;;;" + sid + ")";
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorA(definition.c_str(), SDDL_REVISION_1,
                                                               &descriptor_, nullptr)) {
      attributes_.nLength = sizeof attributes_;
      attributes_.lpSecurityDescriptor = descriptor_;
      attributes_.bInheritHandle = FALSE;
    }
  }
  ~OwnerOnly() {
    if (descriptor_ != nullptr) ::LocalFree(descriptor_);
  }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  SECURITY_ATTRIBUTES* get() { return descriptor_ != nullptr ? &attributes_ : nullptr; }

 private:
  static std::string UserSid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    std::string text;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    char* sid = nullptr;
    if (size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
        ::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
      text = sid;
      ::LocalFree(sid);
    }
    ::CloseHandle(token);
    return text;
  }

  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

std::FILE* Wrap(HANDLE h, int flags, const char* mode) {
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), flags);
  if (fd < 0) {
    ::CloseHandle(h);
    return nullptr;
  }
  std::FILE* f = ::_fdopen(fd, mode);
  if (f == nullptr) ::_close(fd);  // closes the handle too
  return f;
}

}  // namespace

bool MakeDirectory(const std::string& path) { return ::CreateDirectoryA(path.c_str(), nullptr) != 0; }

std::FILE* OpenAppendPrivate(const std::string& path) {
  OwnerOnly security;
  // Append-only access: every write lands at the end, also with a second process appending.
  HANDLE h = ::CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           security.get(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  return Wrap(h, _O_APPEND | _O_BINARY, "ab");
}

std::FILE* CreateFreshPrivate(const std::string& path) {
  // Whatever holds the name goes first; CREATE_NEW then refuses anything that appeared in
  // between instead of writing through it.
  ::DeleteFileA(path.c_str());
  OwnerOnly security;
  HANDLE h = ::CreateFileA(path.c_str(), GENERIC_WRITE, 0, security.get(), CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  return Wrap(h, _O_BINARY, "wb");
}

}  // namespace platform
