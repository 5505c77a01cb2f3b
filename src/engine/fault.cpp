/*
 * Emits internal-fault diagnostics as one line on standard error, naming the thread, file, line,
 * function and text, flushed at once; raise_internal_fault writes that line and then throws
 * InternalFault with the same text.
 */
#include "engine/fault.hpp"

#include <cstdio>
#include <sstream>
#include <thread>

namespace korvendi {

void report_internal_fault(std::string_view text, const std::source_location& where) {
    std::ostringstream thread_id;
    thread_id << std::this_thread::get_id();
    std::string line = "korvendi: internal fault in thread " + thread_id.str() + " at " + where.file_name() + ":" +
                       std::to_string(where.line()) + " (" + where.function_name() + "): " + std::string(text) +
                       "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

void raise_internal_fault(std::string_view text, std::source_location where) {
    // The line is written first, so it appears even if the exception is later caught and
    // swallowed.
    report_internal_fault(text, where);
    throw InternalFault(std::string(text));
}

}  // namespace korvendi
