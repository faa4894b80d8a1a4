// quotedText of one MiB from a peer, made of what its password masking stops
// at most often and of plain text, against a plain copy of the same bytes.
// usage: quoted_text [--runs N]
#include "BenchCommon.h"

#include "QuotedText.h"

#include <cstdlib>
#include <cstring>
#include <iostream>

namespace {

constexpr std::size_t kTextBytes = 1024 * 1024;

std::string repeatedTo(const std::string& unit, std::size_t bytes) {
    std::string text;
    text.reserve(bytes + unit.size());
    while (text.size() < bytes) {
        text += unit;
    }
    text.resize(bytes);
    return text;
}

// Best of `runs` of `rounds` calls of `work`, in CPU seconds per call.
template <typename Work> double secondsPerCall(int runs, int rounds, Work&& work) {
    bench::Timing best;
    for (int run = 0; run < runs; ++run) {
        bench::keepBest(best, bench::timeOurs([&] {
                            for (int round = 0; round < rounds; ++round) {
                                work();
                            }
                        }));
    }
    return best.cpuSeconds / rounds;
}

} // namespace

int main(int argc, char** argv) {
    int runs = 5;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) {
            runs = std::atoi(argv[++i]);
        } else {
            std::cerr << "usage: " << argv[0] << " [--runs N]\n";
            return 2;
        }
    }
    if (runs < 1) {
        runs = 1;
    }
    const struct {
        const char* name;
        std::string text;
    } inputs[] = {
        {"url_marks", repeatedTo("://a", kTextBytes)},
        {"escaped_url_marks", repeatedTo(":\\/\\/a", kTextBytes)},
        {"urls_with_passwords", repeatedTo("http://u:pw@h/ ", kTextBytes)},
        {"plain_text", repeatedTo("The quick brown fox jumps over the lazy dog. ", kTextBytes)},
    };
    constexpr int kRounds = 20;
    std::size_t sink = 0;
    for (const auto& input : inputs) {
        const double ours = secondsPerCall(runs, kRounds, [&] { sink += vela::quotedText(input.text).size(); });
        const double ref = secondsPerCall(runs, kRounds, [&] {
            const std::string copy(input.text);
            // The copy must be made, not reasoned away.
            asm volatile("" : : "r"(copy.data()) : "memory");
            sink += copy.size();
        });
        bench::result(std::string("quoted_text_1mib_") + input.name + "_cpu_ms", ours * 1e3, ref * 1e3, 4);
    }
    return sink == 0 ? 1 : 0;
}
