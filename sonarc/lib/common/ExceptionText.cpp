/*
 * Picks an exception's message by its run-time type, testing for Poco's class first.
 */
#include "common/ExceptionText.h"

#include <Poco/Exception.h>

std::string exceptionText(const std::exception& error) {
    if (const auto* poco = dynamic_cast<const Poco::Exception*>(&error)) {
        return poco->displayText();
    }
    return error.what();
}
