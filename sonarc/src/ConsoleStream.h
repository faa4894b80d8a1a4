#pragma once

#include <ostream>
#include <streambuf>
#include <string>

namespace vela {
class ConsoleWriter;
}

/// An output stream over a vela::ConsoleWriter, for code that writes to a
/// std::ostream (the command line's and the properties file's complaints):
/// each line is printed once it ends; a flush writes an unfinished line as it
/// is and waits for the writer, at most vela::ConsoleWriter::kFlushGrace.
class ConsoleStream : public std::ostream {
public:
    /// `console` gives the writer when the first line comes, so that a
    /// stream made before main starts no thread.
    explicit ConsoleStream(vela::ConsoleWriter& (*console)());

    /// Over vela::ConsoleWriter::standardError(); never destroyed.
    static ConsoleStream& standardError();

private:
    class LineBuffer : public std::streambuf {
    public:
        explicit LineBuffer(vela::ConsoleWriter& (*console)()) : console(console) {}

    protected:
        int_type overflow(int_type c) override;
        int sync() override;

    private:
        vela::ConsoleWriter& (*const console)();
        std::string line;
    };

    LineBuffer buffer;
};
