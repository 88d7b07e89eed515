// Stand-in until the desktop bootstrap lands: fail loudly rather than pretend to start.
#include "app/bootstrap.hpp"

#include <cstdio>

namespace quelt_lib {

int run(int argc, char** argv) {
  std::fputs("QUELT 启动失败: 桌面窗口尚未实现\n", stderr);
  return 1;
}

}  // namespace quelt_lib
