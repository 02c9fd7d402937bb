#include "trend/out_of_memory.h"

#include <cstdlib>
#include <exception>
#include <memory>
#include <new>

#include <unistd.h>

namespace {

[[noreturn]] void on_terminate()
{
    if (const std::exception_ptr error = std::current_exception()) {
        try {
            std::rethrow_exception(error);
        } catch (const std::bad_alloc &) {
            // Nothing here may allocate: the line is written as it stands.
            static const char line[] = "varnek-trend: not enough memory (the log may be too long for this machine)\n";
            const ssize_t written = ::write(STDERR_FILENO, line, sizeof line - 1);
            static_cast<void>(written);
            std::_Exit(1);
        } catch (...) {
        }
    }
    std::abort();
}

// Address space only: the pages are never written, so no memory is used.
constexpr std::size_t drawing_room = 32 << 20;
std::unique_ptr<char[]> room;

} // namespace

void hold_room_for_drawing()
{
    room.reset(new char[drawing_room]);
}

void release_room_for_drawing()
{
    room.reset();
}

void end_plainly_when_out_of_memory()
{
    std::set_terminate(on_terminate);
}
