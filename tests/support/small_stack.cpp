#include "small_stack.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

namespace testlib {
namespace {

#if defined(_WIN32)
DWORD WINAPI Run(LPVOID work) {
  (*static_cast<const std::function<void()>*>(work))();
  return 0;
}
#else
void* Run(void* work) {
  (*static_cast<const std::function<void()>*>(work))();
  return nullptr;
}
#endif

}  // namespace

bool RunOnSmallStack(std::size_t stackBytes, const std::function<void()>& work) {
  void* arg = const_cast<std::function<void()>*>(&work);
#if defined(_WIN32)
  HANDLE thread = ::CreateThread(nullptr, stackBytes, Run, arg, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) return false;
  ::WaitForSingleObject(thread, INFINITE);
  ::CloseHandle(thread);
  return true;
#else
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_t thread;
  const bool made = pthread_attr_setstacksize(&attr, stackBytes) == 0 && pthread_create(&thread, &attr, Run, arg) == 0;
  pthread_attr_destroy(&attr);
  if (!made) return false;
  pthread_join(thread, nullptr);
  return true;
#endif
}

}  // namespace testlib
