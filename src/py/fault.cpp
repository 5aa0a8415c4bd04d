/*
 * Reads TARNWIK_INJECT_FAULT as "SITE:KIND" and throws the named exception when SITE equals the
 * calling site; anything else throws nothing.
 */
#include "py/fault.hpp"

#ifdef TARNWIK_FAULT_HOOK

#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string_view>

namespace tarnwik::py {

void inject_fault(const char* site) {
    const char* value = std::getenv("TARNWIK_INJECT_FAULT");
    if (!value) return;
    const std::string_view spec(value);
    const size_t colon = spec.find(':');
    if (colon == std::string_view::npos || spec.substr(0, colon) != site) return;
    const std::string_view kind = spec.substr(colon + 1);
    if (kind == "bad_alloc") throw std::bad_alloc();
    if (kind == "runtime_error") throw std::runtime_error("injected fault");
    // An int, not a std::exception, so it reaches the catch-all.
    if (kind == "other") throw 42;
}

}  // namespace tarnwik::py

#endif
