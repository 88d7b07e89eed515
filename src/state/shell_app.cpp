/*
 * Keeps one atomic app pointer, so threads can read it without a lock.
 */
#include "state/shell_app.hpp"

#include <atomic>

namespace quelt_lib {

namespace {
std::atomic<platform::App*> g_app{nullptr};
}

platform::App* shell_app() { return g_app.load(); }
void set_shell_app(platform::App* app) { g_app.store(app); }

}  // namespace quelt_lib
