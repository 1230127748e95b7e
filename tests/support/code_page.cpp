#include "code_page.h"

#include <gtest/gtest.h>

#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <iconv.h>
#endif

namespace testlib {
namespace {

#if defined(_WIN32)

std::string Convert(const std::string& utf8) {
  constexpr UINT kGbkCodePage = 936;
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  const int wide = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
  if (wide <= 0) return {};
  std::wstring text(static_cast<std::size_t>(wide), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, text.data(), wide);
  std::string out(text.size() * 2 + 8, '\0');
  BOOL lossy = FALSE;
  const int n = ::WideCharToMultiByte(kGbkCodePage, 0, text.data(), wide, out.data(),
                                      static_cast<int>(out.size()), nullptr, &lossy);
  if (n <= 0 || lossy) return {};
  out.resize(static_cast<std::size_t>(n));
  return out;
}

#else

std::string Convert(const std::string& utf8) {
  iconv_t cd = ::iconv_open("GBK", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return {};
  std::string in = utf8;
  std::vector<char> out(in.size() * 2 + 8);
  char* inPtr = in.data();
  std::size_t inLeft = in.size();
  char* outPtr = out.data();
  std::size_t outLeft = out.size();
  const std::size_t done = ::iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
  ::iconv_close(cd);
  if (done == static_cast<std::size_t>(-1)) return {};
  return std::string(out.data(), out.size() - outLeft);
}

#endif

}  // namespace

std::string Gbk(const std::string& utf8) {
  std::string gbk = Convert(utf8);
  EXPECT_TRUE(utf8.empty() || !gbk.empty()) << "no GBK text for " << utf8;
  return gbk;
}

}  // namespace testlib
