/*
 * Collects characters in a line buffer until a newline or a flush hands them to the console
 * writer, which is asked for anew at each use.
 */
#include "ConsoleStream.h"

#include "ConsoleWriter.h"

#include <chrono>

ConsoleStream::ConsoleStream(vela::ConsoleWriter& (*console)()) : std::ostream(nullptr), buffer(console) {
    // buffer is built after the base class, which therefore starts without one; rdbuf() attaches
    // it and clears the error state this caused.
    rdbuf(&buffer);
}

ConsoleStream& ConsoleStream::standardError() {
    static ConsoleStream* const stream = new ConsoleStream(vela::ConsoleWriter::standardError);
    return *stream;
}

ConsoleStream::LineBuffer::int_type ConsoleStream::LineBuffer::overflow(int_type c) {
    if (traits_type::eq_int_type(c, traits_type::eof())) {
        return traits_type::not_eof(c);
    }
    if (traits_type::to_char_type(c) == '\n') {
        console().print(line);
        line.clear();
    } else {
        line += traits_type::to_char_type(c);
    }
    return c;
}

int ConsoleStream::LineBuffer::sync() {
    if (!line.empty()) {
        console().write(line);
        line.clear();
    }
    console().flush(std::chrono::steady_clock::now() + vela::ConsoleWriter::kFlushGrace);
    return 0;
}
