// ctest-labels: portable
#include "Exception.h"
#include "audio/SdpGenerator.h"

#include <Poco/Exception.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using vela::SdpGenerator;

// Assembles the expected session text from strings the caller supplies, without calling the
// generator, so a mistake in the generator's own arithmetic cannot repeat itself here. The address
// type and host go into both the o= and the c= line, which have to agree. The payload type is
// passed twice, as pt for the m= line and again at the start of rtpmap, and a case has to give the
// same number in both. Each line ends in CRLF, the last one included.
std::string sdpFor(const std::string& host, const std::string& port, const std::string& pt,
                   const std::string& bandwidth, const std::string& rtpmap, const std::string& type = "IP4") {
    return "v=0\r\n"
           "o=- 0 0 IN " +
           type + " " + host +
           "\r\n"
           "s=Korvel Components Lib SDP\r\n"
           "c=IN " +
           type + " " + host +
           "\r\n"
           "t=0 0\r\n"
           "a=tool:vela-lib gen1\r\n"
           "m=audio " +
           port + " RTP/AVP " + pt +
           "\r\n"
           "b=AS:" +
           bandwidth +
           "\r\n"
           "a=rtpmap:" +
           rtpmap + "\r\n";
}

// Spells the whole text out instead of using sdpFor, so one case stands apart from the helper the
// other cases share. The URL gives no pt, and the text then carries payload type 97 in both the m=
// and the rtpmap line. The bandwidth is 8000 samples * 1 channel * 8 bits / 1000 = 64.
TEST(SdpGeneratorTest, MulticastAlawExampleIsByteExact) {
    EXPECT_EQ(SdpGenerator::forUrl("rtp://239.1.2.3:5004?format=alaw&rate=8000&channels=1"),
              "v=0\r\n"
              "o=- 0 0 IN IP4 239.1.2.3\r\n"
              "s=Korvel Components Lib SDP\r\n"
              "c=IN IP4 239.1.2.3\r\n"
              "t=0 0\r\n"
              "a=tool:vela-lib gen1\r\n"
              "m=audio 5004 RTP/AVP 97\r\n"
              "b=AS:64\r\n"
              "a=rtpmap:97 PCMA/8000/1\r\n");
}

TEST(SdpGeneratorTest, GoodUrls) {
    struct Case {
        const char* url;
        // An owning string, because sdpFor returns a temporary; a const char* taken from it would
        // dangle before the loop runs.
        std::string expected;
    };
    // The bandwidth column is rate * channels * 8 / 1000 in whole kbit/s: 44100 * 2 * 8 / 1000 is
    // 705.6 and gives 705, and 22050 * 8 / 1000 is 176.4 and gives 176. Bracketed hosts appear in
    // the text without their brackets and with IP6, while a host name is announced as IP4. A
    // missing port comes out as 0.
    const Case cases[] = {
        {"rtp://127.0.0.1:6000?format=mulaw&rate=44100&channels=2",
         sdpFor("127.0.0.1", "6000", "97", "705", "97 PCMU/44100/2")},
        {"rtp://127.0.0.1:6000?format=mulaw&rate=8000&channels=1&pt=0",
         sdpFor("127.0.0.1", "6000", "0", "64", "0 PCMU/8000/1")},
        // No port: rtp has no well-known one.
        {"rtp://10.0.0.1?format=alaw&rate=8000&channels=1", sdpFor("10.0.0.1", "0", "97", "64", "97 PCMA/8000/1")},
        // Unknown keys are ignored; order of keys does not matter; signs convert.
        {"RTP://h.local:65535?x=1&channels=+2&pt=96&format=alaw&rate=16000",
         sdpFor("h.local", "65535", "96", "256", "96 PCMA/16000/2")},
        // The bandwidth truncates toward zero; the edges of the accepted values.
        {"rtp://1.2.3.4:1?format=mulaw&rate=22050&channels=1&pt=127",
         sdpFor("1.2.3.4", "1", "127", "176", "127 PCMU/22050/1")},
        // IPv6 literals are announced as such; an IPv4 one in IPv6 notation too.
        {"rtp://[::1]:5004?format=alaw&rate=48000&channels=2",
         sdpFor("::1", "5004", "97", "768", "97 PCMA/48000/2", "IP6")},
        {"rtp://[ff02::1:3]:5004?format=alaw&rate=8000&channels=1",
         sdpFor("ff02::1:3", "5004", "97", "64", "97 PCMA/8000/1", "IP6")},
        {"rtp://[::ffff:127.0.0.1]:5004?format=alaw&rate=8000&channels=1",
         sdpFor("::ffff:127.0.0.1", "5004", "97", "64", "97 PCMA/8000/1", "IP6")},
        {"rtp://media-1.example.lan:5004?format=alaw&rate=8000&channels=1",
         sdpFor("media-1.example.lan", "5004", "97", "64", "97 PCMA/8000/1")},
    };
    for (const auto& c : cases) {
        // Puts the URL into a failure message, since the rows share one EXPECT line and could not
        // be told apart otherwise.
        SCOPED_TRACE(c.url);
        EXPECT_EQ(SdpGenerator::forUrl(c.url), c.expected);
    }
}

// Several rows hold more than one mistake, and the text expected shows which check has to run
// first: duplicates before missing keys, rate conversion before the format, and the range of rate
// before that of channels. Reordering the checks in the generator would therefore fail here even
// if every URL were still refused.
TEST(SdpGeneratorTest, BadUrlsThrowTheirTexts) {
    // Names the handler below that has to catch the row's exception. A missing required key
    // surfaces as std::out_of_range from a map lookup, the other refusals as
    // InvalidArgumentsException.
    enum Kind { INVALID_ARGS, OUT_OF_RANGE };
    struct Case {
        const char* url;
        Kind kind;
        const char* text;
    };
    // The text "map::at" is what libstdc++ puts into the exception, so those rows depend on the
    // standard library in use. The rate 2147483648 is one above the largest 32-bit int, and 0x1F40
    // is 8000 in hex, which is refused because only decimal text converts. Escapes in a host are
    // quoted as they stand in the URL (%0d stays %0d), whereas query values are decoded first and
    // then quoted with backslashes, so %0d%0a shows up as \r\n.
    const Case cases[] = {
        {"udp://127.0.0.1:5004?format=alaw&rate=8000&channels=1", INVALID_ARGS, "scheme is not RTP"},
        {"/local/path", INVALID_ARGS, "scheme is not RTP"},
        {"rtp://127.0.0.1:5004", OUT_OF_RANGE, "map::at"},
        {"rtp://127.0.0.1:5004?format=alaw&channels=1", OUT_OF_RANGE, "map::at"},
        {"rtp://127.0.0.1:5004?format=alaw&rate=8000", OUT_OF_RANGE, "map::at"},
        {"rtp://127.0.0.1:5004?rate=8000&channels=1", OUT_OF_RANGE, "map::at"},
        // Duplicates are found before any value is converted, ignored keys included.
        {"rtp://127.0.0.1:5004?rate=8000&rate=16000", INVALID_ARGS, "parameter 'rate' is duplicated"},
        {"rtp://127.0.0.1:5004?rate=x&format=alaw&channels=1&junk=1&junk=2", INVALID_ARGS,
         "parameter 'junk' is duplicated"},
        {"rtp://127.0.0.1:5004?format=alaw&rate=8000 &channels=1", INVALID_ARGS, "failed to convert 'rate'"},
        {"rtp://127.0.0.1:5004?format=alaw&rate=8k&channels=1", INVALID_ARGS, "failed to convert 'rate'"},
        {"rtp://127.0.0.1:5004?format=alaw&rate=0x1F40&channels=1", INVALID_ARGS, "failed to convert 'rate'"},
        {"rtp://127.0.0.1:5004?format=alaw&rate=&channels=1", INVALID_ARGS, "failed to convert 'rate'"},
        {"rtp://127.0.0.1:5004?format=alaw&rate=2147483648&channels=1", INVALID_ARGS, "failed to convert 'rate'"},
        {"rtp://127.0.0.1:5004?format=alaw&rate=8000&channels=two", INVALID_ARGS, "failed to convert 'channels'"},
        {"rtp://127.0.0.1:5004?format=PCMU&rate=8000&channels=1", INVALID_ARGS, "Unsupported format: 'PCMU'"},
        {"rtp://127.0.0.1:5004?format=MULAW&rate=8000&channels=1", INVALID_ARGS, "Unsupported format: 'MULAW'"},
        // The format is read after rate and channels.
        {"rtp://127.0.0.1:5004?format=opus&rate=8k&channels=1", INVALID_ARGS, "failed to convert 'rate'"},
        {"rtp://127.0.0.1:5004?format=mulaw&rate=8000&channels=1&pt=abc", INVALID_ARGS, "failed to convert 'pt'"},
        // Values no receiver can use, and hosts that would add lines to the text.
        {"rtp://127.0.0.1:5004?format=mulaw&rate=0&channels=0", INVALID_ARGS, "unsupported rate 0"},
        {"rtp://127.0.0.1:5004?format=mulaw&rate=-8000&channels=1", INVALID_ARGS, "unsupported rate -8000"},
        {"rtp://127.0.0.1:5004?format=mulaw&rate=44101&channels=1", INVALID_ARGS, "unsupported rate 44101"},
        {"rtp://127.0.0.1:5004?format=mulaw&rate=8000&channels=0", INVALID_ARGS, "unsupported channel count 0"},
        {"rtp://127.0.0.1:5004?format=mulaw&rate=8000&channels=3", INVALID_ARGS, "unsupported channel count 3"},
        {"rtp://127.0.0.1:5004?format=mulaw&rate=8000&channels=1&pt=99999", INVALID_ARGS,
         "payload type 99999 is not in 0..127"},
        {"rtp://127.0.0.1:5004?format=mulaw&rate=8000&channels=1&pt=-1", INVALID_ARGS,
         "payload type -1 is not in 0..127"},
        {"rtp://h%0d%0aa=recvonly:5004?format=mulaw&rate=8000&channels=1", INVALID_ARGS,
         "invalid host 'h%0d%0aa=recvonly'"},
        // Texts from the URL are quoted escaped: they add no line to a log either.
        {"rtp://h\r\nm=video:5004?format=mulaw&rate=8000&channels=1", INVALID_ARGS, "invalid host 'h\\r\\nm=video'"},
        {"rtp://h\x01\\x:5004?format=mulaw&rate=8000&channels=1", INVALID_ARGS, "invalid host 'h\\x01\\\\x'"},
        {"rtp://127.0.0.1:5004?format=%0d%0aa%3Dx&rate=8000&channels=1", INVALID_ARGS,
         "Unsupported format: '\\r\\na=x'"},
        {"rtp://127.0.0.1:5004?format=alaw&rate=8000&channels=1&%0a=1&%0a=2", INVALID_ARGS,
         "parameter '\\n' is duplicated"},
        {"rtp://h%20x:5004?format=mulaw&rate=8000&channels=1", INVALID_ARGS, "invalid host 'h%20x'"},
        {"rtp://:5004?format=mulaw&rate=8000&channels=1", INVALID_ARGS, "invalid host ''"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        try {
            SdpGenerator::forUrl(c.url);
            // The checks sit in the handlers, so without this line a URL that is wrongly accepted
            // would pass unnoticed. ADD_FAILURE lets the loop go on to the next row.
            ADD_FAILURE() << "no exception";
        } catch (const vela::InvalidArgumentsException& e) {
            // Ties the exception type to the row; comparing the text alone would not notice a
            // change from one type to the other.
            EXPECT_EQ(c.kind, INVALID_ARGS);
            EXPECT_STREQ(e.what(), c.text);
        } catch (const std::out_of_range& e) {
            EXPECT_EQ(c.kind, OUT_OF_RANGE);
            EXPECT_STREQ(e.what(), c.text);
        }
    }
}

// The address parser stops at a NUL; what follows it must not reach the text.
TEST(SdpGeneratorTest, HostWithANulByteIsRefused) {
    const std::string url("rtp://[::1\0\nm=video]:5004?format=mulaw&rate=8000&channels=1", 59);
    EXPECT_THROW(SdpGenerator::forUrl(url), vela::InvalidArgumentsException);
}

// Port 99999 is above 65535, so Poco's URI parser rejects the URL before any query key matters.
// Its exception reaches the caller as it is, which means callers of forUrl have a further
// exception type to handle besides the two in the table above.
TEST(SdpGeneratorTest, UnparsableUrlThrowsTheParserException) {
    EXPECT_THROW(SdpGenerator::forUrl("rtp://127.0.0.1:99999?format=alaw&rate=8000&channels=1"), Poco::SyntaxException);
}

} // namespace
