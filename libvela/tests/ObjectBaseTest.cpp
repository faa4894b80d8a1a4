// ctest-labels: portable
#include "Exception.h"
#include "LogCapture.h"
#include "ObjectBase.h"
#include "ReturnCode.h"

#include <Poco/Logger.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>

namespace {

// Read during static initialisation of this translation unit: the constants
// must already be usable.
const std::string kEarlyText = vela::ReturnCode::E_BADSTATE.text;

TEST(ReturnCodeTest, TableOfConstants) {
    struct Case {
        // A reference, so the table reads the constants themselves; the loop then copies each one
        // and checks that code, text and ok survive the copy.
        const vela::ReturnCode& rc;
        int code;
        const char* text;
    };
    const Case cases[] = {
        {vela::ReturnCode::OK, 0, "OK"},
        {vela::ReturnCode::E_BADVAL, 1, "Bad Value"},
        {vela::ReturnCode::E_NOTFOUND, 2, "Not Found"},
        {vela::ReturnCode::E_BADSTATE, 3, "Invalid State"},
        {vela::ReturnCode::E_TIMEOUT, 4, "Time out"},
        {vela::ReturnCode::E_IO, 5, "I/O Error"},
        {vela::ReturnCode::E_UNSUPPORTED, 6, "Unsupported"},
        {vela::ReturnCode::E_EOF, 7, "End Of File"},
        {vela::ReturnCode::E_WOULDBLOCK, 8, "Would Block"},
        {vela::ReturnCode::E_PIPE, 9, "PIPE Error"},
        {vela::ReturnCode::E_EXISTS, 10, "Already Exists"},
        {vela::ReturnCode::E_NOTREADY, 11, "Not Ready"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const vela::ReturnCode copy = c.rc;
        EXPECT_EQ(copy.code, c.code);
        EXPECT_EQ(copy.text, c.text);
        // Code 0 is the one success; every other constant in the table must have ok false.
        EXPECT_EQ(copy.ok, c.code == 0);
    }
    EXPECT_EQ(kEarlyText, "Invalid State");
}

TEST(ExceptionTest, WhatIsTheThrowSiteTextAndBasesCatch) {
    try {
        // Thrown as the derived type and caught by reference to the base: nothing is sliced off,
        // so the dynamic_cast can still find the derived type.
        throw vela::UnsupportedException("unsupported sample format: 3");
    } catch (const vela::Exception& e) {
        EXPECT_STREQ(e.what(), "unsupported sample format: 3");
        EXPECT_NE(dynamic_cast<const vela::UnsupportedException*>(&e), nullptr);
    }
    EXPECT_THROW(throw vela::AlreadyExistsException("x"), std::runtime_error);
    EXPECT_THROW(throw vela::NotFoundException(std::string("y")), vela::Exception);
}

// Passes a kind and no ownership flag, which makes the base build the name from the kind and the
// object's address.
struct Component : vela::ObjectBase {
    Component() : vela::ObjectBase("thing") {}
};

TEST(ObjectBaseTest, NamesAreKindAndAddressAndLoggerDiesWithObject) {
    auto a = std::make_unique<Component>();
    auto b = std::make_unique<Component>();
    char expected[64];
    // The address is in hexadecimal without a 0x prefix: an object at 0x5581a0 would be named
    // "thing.5581a0".
    std::snprintf(expected, sizeof expected, "thing.%lx", reinterpret_cast<unsigned long>(a.get()));
    EXPECT_EQ(a->getObjectName(), expected);
    // Both objects must be alive here, since an address may be reused once its object is gone.
    EXPECT_NE(a->getObjectName(), b->getObjectName());
    EXPECT_EQ(a->getClassName(), "Object");
    EXPECT_EQ(a->getLogger().name(), a->getObjectName());

    // Copied because the name is still needed after the object is destroyed. The check before the
    // reset shows that the logger did exist; has() looks it up without creating it, as get()
    // would.
    const std::string name = a->getObjectName();
    ASSERT_NE(Poco::Logger::has(name), nullptr);
    a.reset();
    EXPECT_EQ(Poco::Logger::has(name), nullptr);
}

// Passes a complete name, which is kept without an address, and says whether the logger goes with
// the object.
struct NamedComponent : vela::ObjectBase {
    NamedComponent(const std::string& name, bool ownsLogger) : vela::ObjectBase(name, ownsLogger) {}
};

TEST(ObjectBaseTest, AGivenNameIsKeptAndItsLoggerOutlivesANonOwner) {
    const struct {
        bool ownsLogger;
        bool loggerRemains;
    } cases[] = {{false, true}, {true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ownsLogger);
        // Each case has its own name because the logger of the non-owner stays registered in the
        // process and would otherwise be found by the other case.
        const std::string name = c.ownsLogger ? "src.owned" : "src.shared";
        auto object = std::make_unique<NamedComponent>(name, c.ownsLogger);
        EXPECT_EQ(object->getObjectName(), name);
        EXPECT_EQ(object->getLogger().name(), name);
        object.reset();
        EXPECT_EQ(Poco::Logger::has(name) != nullptr, c.loggerRemains);
    }
}

TEST(LogCaptureTest, RecordsLoggerPriorityAndText) {
    // Installed before the component logs, or the message would be missed.
    vela::test::LogCapture capture;
    Component c;
    // With a single argument the text is logged as it stands and not used as a format, so the %s
    // needs no value.
    c.getLogger().notice("hello %s");
    // Exactly one record also means that constructing the component logged nothing; the ASSERT
    // guards the indexing below.
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].logger, c.getObjectName());
    EXPECT_EQ(capture.records()[0].priority, Poco::Message::PRIO_NOTICE);
    EXPECT_EQ(capture.count("hello", Poco::Message::PRIO_NOTICE), 1);
}

} // namespace
