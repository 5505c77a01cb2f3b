// Internal faults: broken invariants of native code. They are C++ exceptions
// that abort the whole operation (also across pool tasks) and reach Python as
// the internal-fault exception. Where one is raised, a diagnostic naming the
// thread, the source location and the text goes to standard error.
#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace korvendi {

class InternalFault : public std::exception {
public:
    explicit InternalFault(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }
    const std::string& text() const noexcept { return text_; }

private:
    std::string text_;
};

// Writes the diagnostic, then throws InternalFault(text).
[[noreturn]] void raise_internal_fault(std::string_view text,
                                       std::source_location where = std::source_location::current());

// Writes the diagnostic line alone (used where a fault arrives from outside
// the engine, e.g. the module's own invariants).
void report_internal_fault(std::string_view text, const std::source_location& where);

}  // namespace korvendi

// Checks an invariant that validated input can never break.
#define KORVENDI_CHECK(cond, text)                        \
    do {                                                  \
        if (!(cond)) [[unlikely]]                         \
            ::korvendi::raise_internal_fault(text);       \
    } while (0)
